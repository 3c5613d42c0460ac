// The engine's own behaviour: weight paths, lazy loading, and the failures it
// reports before and around the models.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <opencv2/imgcodecs.hpp>

#include "kavo/ocr_engine.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kavo::OcrEngine;

// One row of the path table: the directory handed to the engine and the exact string that
// weight_path must give for detection.onnx.
struct JoinCase {
    const char* dir;
    const char* expected;
};

class WeightPath : public ::testing::TestWithParam<JoinCase> {};

// A slash is added only where one is needed: "/w" gains it, "/w/" keeps its own and "" gets none,
// so the name stays relative. The "." and ".." parts come through untouched.
TEST_P(WeightPath, JoinsWithoutNormalising) {
    const OcrEngine engine(GetParam().dir);
    EXPECT_EQ(engine.weight_path("detection.onnx"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Dirs, WeightPath,
                         ::testing::Values(JoinCase{"/w", "/w/detection.onnx"},
                                           JoinCase{"/w/", "/w/detection.onnx"},
                                           JoinCase{"", "detection.onnx"},
                                           JoinCase{"rel/./dir", "rel/./dir/detection.onnx"},
                                           JoinCase{"../up", "../up/detection.onnx"}));

// White, 60 pixels wide and 40 high. imwrite picks the format from the extension, so `name` needs
// one that OpenCV can encode.
std::string write_blank_image(const std::string& dir, const std::string& name = "blank.png") {
    const std::string path = (fs::path(dir) / name).string();
    cv::imwrite(path, cv::Mat(40, 60, CV_8UC3, cv::Scalar(255, 255, 255)));
    return path;
}

// `name` is the file name the engine looks for, which differs from the generated model's own name.
void copy_model(const std::string& generated, const std::string& dir, const std::string& name) {
    fs::copy_file(kavo::test::model_path(generated), fs::path(dir) / name, fs::copy_options::overwrite_existing);
}

TEST(Engine, UnreadableImageFailsBeforeAnyModelIsOpened) {
    const std::string dir = kavo::test::temp_dir();
    const std::string text_file = (fs::path(dir) / "notes.txt").string();
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before extract opens the file.
    std::ofstream(text_file) << "not an image";
    const std::string directory = (fs::path(dir) / "folder.png").string();
    fs::create_directory(directory);
    // No weights exist at all: reaching a model would give a different error.
    OcrEngine engine((fs::path(dir) / "no_weights").string());
    for (const std::string& path : {(fs::path(dir) / "missing.png").string(), text_file, directory}) {
        try {
            engine.extract(path, "en", false, "");
            FAIL() << "expected an error for " << path;
        } catch (const std::runtime_error& e) {
            // Ort::Exception derives from std::exception and not from std::runtime_error, so an
            // error from opening a model would escape this catch and fail the test.
            EXPECT_EQ(std::string(e.what()), "Cannot read image: " + path);
        }
    }
}

TEST(Engine, MissingModelFailsAndTheSameEngineRetriesOnceItExists) {
    const std::string dir = kavo::test::temp_dir();
    const std::string image = write_blank_image(dir);
    OcrEngine engine(dir);
    EXPECT_THROW(engine.extract(image, "vi", false, ""), Ort::Exception);
    // The second failure comes from asking for the detector directly; neither failure may stick,
    // as the same engine has to succeed below.
    EXPECT_THROW(engine.get_detection(), Ort::Exception);

    copy_model("detection_empty.onnx", dir, "detection.onnx");
    EXPECT_TRUE(engine.extract(image, "vi", false, "").empty());
    // Two calls must compare equal, so the detector is kept after its first load.
    EXPECT_EQ(engine.get_detection(), engine.get_detection());
}

TEST(Engine, NoRegionsMeansEmptyResultForAnyLanguageAndNothingWritten) {
    const std::string dir = kavo::test::temp_dir();
    const std::string image = write_blank_image(dir);
    copy_model("detection_empty.onnx", dir, "detection.onnx");
    OcrEngine engine(dir);
    // "fr" and "" are accepted like the others, because with no regions the language makes no
    // difference.
    for (const char* lang : {"vi", "en", "fr", ""}) {
        EXPECT_TRUE(engine.extract(image, lang, true, "").empty()) << lang;
    }
    EXPECT_FALSE(fs::exists(fs::path(dir) / "blank_annotated.png"));
    // Only the detector was needed: the other models are not even present.
    EXPECT_THROW(engine.get_classification(), Ort::Exception);
}

TEST(Engine, EmptyWeightsDirMeansTheWorkingDirectory) {
    const std::string dir = kavo::test::temp_dir();
    const std::string image = write_blank_image(dir);
    copy_model("detection_empty.onnx", dir, "detection.onnx");
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process. It must stay changed until extract has
    // run, since the model is opened only then. EXPECT_NO_THROW carries on after a failure, so the
    // restore below still happens.
    fs::current_path(dir);
    OcrEngine engine("");
    EXPECT_NO_THROW(engine.extract(image, "en", false, ""));
    fs::current_path(previous);
}

}  // namespace
