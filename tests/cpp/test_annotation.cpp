// The annotated copy: where it goes, what is drawn, and when nothing is written.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kavo/annotation.h"
#include "kavo/ocr_engine.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace kavo;

// An empty annotated_path asks for a name derived from filepath.
struct PathCase {
    const char* filepath;
    const char* annotated_path;
    const char* expected;
};

class AnnotatedPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(AnnotatedPath, FollowsThePathRules) {
    EXPECT_EQ(annotated_output_path(GetParam().filepath, GetParam().annotated_path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AnnotatedPath,
    ::testing::Values(PathCase{"/data/scans/page.old.jpg", "", "/data/scans/page.old_annotated.png"},
                      PathCase{"page.jpg", "", "page_annotated.png"},
                      PathCase{"docs/README", "", "docs/README_annotated.png"},
                      PathCase{"docs/.name", "", "docs/.name_annotated.png"},
                      PathCase{"a/b.png", "out/custom.jpg", "out/custom.jpg"},
                      PathCase{"a/b.png", "relative name.bmp", "relative name.bmp"}));

const Polygon square{{10.f, 20.f}, {50.f, 20.f}, {50.f, 40.f}, {10.f, 40.f}};

// Pixels are addressed as row, then column: (20, 30) is y = 20, x = 30, on the top edge of the
// square. Green reads the same in BGR and RGB, so this test does not depend on channel order.
TEST(AnnotationDrawing, OutlineIsGreenOnTheEdgeAndLeavesTheRestAlone) {
    cv::Mat canvas(60, 80, CV_8UC3, cv::Scalar(255, 255, 255));
    draw_outline(canvas, square);
    EXPECT_EQ(canvas.at<cv::Vec3b>(20, 30), cv::Vec3b(0, 255, 0));  // top edge
    EXPECT_EQ(canvas.at<cv::Vec3b>(30, 50), cv::Vec3b(0, 255, 0));  // right edge
    EXPECT_EQ(canvas.at<cv::Vec3b>(30, 30), cv::Vec3b(255, 255, 255));  // inside
    EXPECT_EQ(canvas.at<cv::Vec3b>(5, 5), cv::Vec3b(255, 255, 255));    // outside
}

struct LabelCase {
    Polygon polygon;
    cv::Point expected_origin;
};

class AnnotationLabel : public ::testing::TestWithParam<LabelCase> {};

// Draws the same text with putText at the expected origin and compares the two images pixel by
// pixel, which also pins the font, scale, colour and line type. The last check makes sure that a
// label was drawn at all, as two blank images would match too.
TEST_P(AnnotationLabel, SitsJustAboveTheRegionClampedToTheTop) {
    cv::Mat drawn(60, 120, CV_8UC3, cv::Scalar(255, 255, 255));
    cv::Mat expected = drawn.clone();
    draw_label(drawn, GetParam().polygon, "gy Label");
    cv::putText(expected, "gy Label", GetParam().expected_origin, cv::FONT_HERSHEY_SIMPLEX, 0.4,
                cv::Scalar(200, 200, 0), 1, cv::LINE_AA);
    EXPECT_EQ(cv::norm(drawn, expected, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(drawn, cv::Mat(60, 120, CV_8UC3, cv::Scalar(255, 255, 255)), cv::NORM_INF), 0.0);
}

// The label's baseline sits two pixels above the region: a top of 20 gives 18. For tops of 0 and
// 1.5 that would fall outside the image, so 0 is expected. The x of 7.9 has to come out as 7, not
// rounded to 8.
INSTANTIATE_TEST_SUITE_P(
    Origins, AnnotationLabel,
    ::testing::Values(LabelCase{square, {10, 18}},
                      LabelCase{{{4.f, 0.f}, {40.f, 0.f}, {40.f, 10.f}, {4.f, 10.f}}, {4, 0}},
                      LabelCase{{{7.9f, 1.5f}, {40.f, 1.f}, {40.f, 10.f}, {7.f, 10.f}}, {7, 0}}));

// Engine-level: a dark-pixel detector finds the black bars, so the pipeline has regions.
class AnnotatedEngine : public ::testing::Test {
protected:
    // Lays out a model directory for OcrEngine by copying small test models to the names used
    // there, then saves a page for them to read. PNG is lossless, so tests can compare the written
    // copy with source exactly.
    void SetUp() override {
        dir = test::temp_dir();
        for (auto [from, to] : {std::pair{"engine_detection_dark.onnx", "detection.onnx"},
                                std::pair{"engine_classification_upright.onnx", "classification.onnx"},
                                std::pair{"engine_recognition_hi.onnx", "recognition.onnx"}}) {
            fs::copy_file(test::model_path(from), fs::path(dir) / to);
        }
        source = cv::Mat(120, 200, CV_8UC3, cv::Scalar(255, 255, 255));
        // The bar covers x 30 to 169 and y 40 to 69, which leaves white page on each side of it.
        cv::rectangle(source, cv::Rect(30, 40, 140, 30), cv::Scalar(0, 0, 0), cv::FILLED);
        image = (fs::path(dir) / "page.png").string();
        cv::imwrite(image, source);
    }
    std::string dir, image;
    cv::Mat source;
};

TEST_F(AnnotatedEngine, WritesBesideTheInputWithOutlineAndUntouchedBackground) {
    OcrEngine engine(dir);
    const auto results = engine.extract(image, "en", true, "");
    ASSERT_EQ(results.size(), 1u);
    const cv::Mat written = cv::imread((fs::path(dir) / "page_annotated.png").string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(written.empty());
    ASSERT_EQ(written.size(), source.size());
    // Corners 0 and 2 are diagonally opposite, so their middle x on the first corner's row lies on
    // the top edge of the outline, away from the corners.
    const cv::Point corner = results[0].box[0];
    const cv::Point opposite = results[0].box[2];
    EXPECT_EQ(written.at<cv::Vec3b>(corner.y, (corner.x + opposite.x) / 2), cv::Vec3b(0, 255, 0));
    // Row 110, column 190 lies well outside the bar and must still be the page's white.
    EXPECT_EQ(written.at<cv::Vec3b>(110, 190), source.at<cv::Vec3b>(110, 190));
    EXPECT_EQ(written.at<cv::Vec3b>(55, 100), source.at<cv::Vec3b>(55, 100));  // inside the bar
}

// Drawing must not leak into recognition, so text, confidence and box are compared for exact
// equality. The closing check proves that the second call really wrote its copy.
TEST_F(AnnotatedEngine, ResultsAreTheSameWithAndWithoutAnnotation) {
    OcrEngine engine(dir);
    const auto plain = engine.extract(image, "en", false, "");
    const auto annotated = engine.extract(image, "en", true, (fs::path(dir) / "out.png").string());
    ASSERT_EQ(plain.size(), annotated.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].text, annotated[i].text);
        EXPECT_EQ(plain[i].confidence, annotated[i].confidence);
        EXPECT_EQ(plain[i].box, annotated[i].box);
    }
    EXPECT_TRUE(fs::exists(fs::path(dir) / "out.png"));
}

TEST_F(AnnotatedEngine, ExplicitPathIsUsedVerbatimAndItsExtensionPicksTheFormat) {
    OcrEngine engine(dir);
    const std::string target = (fs::path(dir) / "custom.jpg").string();
    engine.extract(image, "en", true, target);
    // An explicit target replaces the derived name; it does not add a second file.
    EXPECT_FALSE(fs::exists(fs::path(dir) / "page_annotated.png"));
    const cv::Mat written = cv::imread(target, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(written.empty());
    std::ifstream file(target, std::ios::binary);
    // Starts as zeros, so a file too short to fill it fails the checks below.
    unsigned char magic[2] = {};
    file.read(reinterpret_cast<char*>(magic), 2);
    EXPECT_EQ(magic[0], 0xFF);  // JPEG start-of-image marker
    EXPECT_EQ(magic[1], 0xD8);
}

// Goes through the three cases with the same target, so one check at the end covers them together.
// The first call passes a path but turns annotation off, the second finds no dark pixels on a
// blank page, and the last two throw for the language "fr".
TEST_F(AnnotatedEngine, NothingWrittenWhenNotAskedNoRegionsOrTheCallFails) {
    OcrEngine engine(dir);
    const std::string target = (fs::path(dir) / "never.png").string();
    engine.extract(image, "en", false, target);

    const std::string blank = (fs::path(dir) / "blank.png").string();
    cv::imwrite(blank, cv::Mat(50, 50, CV_8UC3, cv::Scalar(255, 255, 255)));
    EXPECT_TRUE(engine.extract(blank, "en", true, target).empty());

    EXPECT_THROW(engine.extract(image, "fr", true, target), std::runtime_error);
    // With an empty path the copy would go beside the input, which is why page_annotated.png is
    // checked as well.
    EXPECT_THROW(engine.extract(image, "fr", true, ""), std::runtime_error);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(fs::path(dir) / "page_annotated.png"));
}

}  // namespace
