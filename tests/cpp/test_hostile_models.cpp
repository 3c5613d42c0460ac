// Models from elsewhere that break a wrapper's contract (tests/models/hostile_models.py):
// each gives a clear error naming the problem, or, where the contract still
// holds, a well-formed result. Output shape, rank, batch, class count, output
// name and encoder-output cases live in the wrapper test files; this table
// holds the rest. Under the sanitizer build it also shows that no case reads
// past a tensor.

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include "kavo/classification.h"
#include "kavo/detection.h"
#include "kavo/recognition_en.h"
#include "kavo/recognition_vi.h"
#include "test_support.h"

namespace {

using kavo::test::model_path;

// A white page with one black block: the dark detector's single region.
cv::Mat page() {
    cv::Mat image(100, 100, CV_8UC3, cv::Scalar::all(255));
    cv::rectangle(image, cv::Rect(30, 40, 40, 20), cv::Scalar::all(0), cv::FILLED);
    return image;
}

cv::Mat crop() {
    cv::Mat image(20, 60, CV_8UC3, cv::Scalar(200, 90, 10));
    cv::line(image, {5, 10}, {55, 10}, cv::Scalar::all(0), 3);
    return image;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// Each runner builds its wrapper from the case's model files, runs it on a
// fixed input and describes the result in a few words.
std::string run_detection(const std::vector<std::string>& models) {
    kavo::Detection detector(model_path(models[0]));
    const cv::Mat image = page();
    const std::vector<kavo::Box> boxes = detector(image);
    for (const kavo::Box& box : boxes) {
        if (box.size() != 4) return "box without four corners";
        for (const cv::Point& p : box) {
            if (!cv::Rect(0, 0, image.cols, image.rows).contains(p)) return "corner outside the image";
        }
    }
    return std::to_string(boxes.size()) + " boxes";
}

std::string run_classification(const std::vector<std::string>& models) {
    kavo::Classification classifier(model_path(models[0]));
    std::vector<cv::Mat> crops{crop()};
    const auto results = classifier(crops);
    return results.at(0).first + (same_pixels(crops[0], crop()) ? " unchanged" : " turned");
}

std::string run_recognition_en(const std::vector<std::string>& models) {
    kavo::RecognitionEn recognizer(model_path(models[0]));
    const auto [texts, probabilities] = recognizer({crop()});
    return "\"" + texts.at(0) + "\" " + std::to_string(probabilities.at(0).size()) + " probabilities";
}

std::string run_recognition_vi(const std::vector<std::string>& models) {
    const std::string vocab = kavo::test::temp_dir() + "/vocab.json";
    std::ofstream(vocab) << R"({"chars": ["V", "i", "t", "N", "a", "m"], "total_vocab_size": 10})";
    kavo::RecognitionVi recognizer(model_path(models[0]), model_path(models[1]), vocab);
    const auto [texts, confidences] = recognizer({crop()});
    std::ostringstream out;
    out << "\"" << texts.at(0) << "\" " << confidences.at(0);
    return out.str();
}

enum class Outcome { RuntimeError, ClearError, Result };

std::ostream& operator<<(std::ostream& os, Outcome o) {
    const char* names[] = {"Ort::Exception", "std::runtime_error", "a result"};
    return os << names[static_cast<int>(o)];
}

struct HostileCase {
    const char* name;
    std::function<std::string(const std::vector<std::string>&)> run;
    std::vector<std::string> models;
    Outcome outcome;
    // RuntimeError: part of Ort::Exception's message; ClearError: part of the
    // std::runtime_error's message; Result: the runner's description.
    std::string expected;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileModel : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileModel, ClearErrorOrWellFormedResult) {
    const HostileCase& c = GetParam();
    try {
        const std::string result = c.run(c.models);
        ASSERT_EQ(c.outcome, Outcome::Result) << "no error; result: " << result;
        EXPECT_EQ(result, c.expected);
    } catch (const Ort::Exception& e) {
        ASSERT_EQ(c.outcome, Outcome::RuntimeError) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    } catch (const std::runtime_error& e) {
        ASSERT_EQ(c.outcome, Outcome::ClearError) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
}

const HostileCase cases[] = {
    // Detection: inputs the model refuses, maps of another size or full of NaN or infinity.
    {"DetectionInputNotFloat", run_detection, {"hostile_detection_int64_input.onnx"}, Outcome::RuntimeError,
     "Unexpected input data type. Actual: (tensor(float)) , expected: (tensor(int64))"},
    {"DetectionInputFixedOtherSize", run_detection, {"hostile_detection_fixed_64.onnx"}, Outcome::RuntimeError,
     "Got invalid dimensions for input: x"},
    {"DetectionHalfResolutionMap", run_detection, {"hostile_detection_half_map.onnx"}, Outcome::Result, "1 boxes"},
    {"DetectionNanMap", run_detection, {"hostile_detection_nan_map.onnx"}, Outcome::Result, "0 boxes"},
    {"DetectionInfiniteMap", run_detection, {"hostile_detection_inf_map.onnx"}, Outcome::Result, "1 boxes"},
    // Classification.
    {"ClassificationOutputDouble", run_classification, {"hostile_classification_double.onnx"}, Outcome::ClearError,
     "Classification model output is not a float tensor (element type 11, shape [1, 2])"},
    {"ClassificationInputNotFloat", run_classification, {"hostile_classification_int64_input.onnx"},
     Outcome::RuntimeError, "Unexpected input data type. Actual: (tensor(float)) , expected: (tensor(int64))"},
    {"ClassificationInputOtherWidth", run_classification, {"hostile_classification_width_100.onnx"},
     Outcome::RuntimeError, "Got invalid dimensions for input: x"},
    {"ClassificationNanScores", run_classification, {"hostile_classification_nan.onnx"}, Outcome::Result,
     "0 unchanged"},
    // English recognizer.
    {"RecognitionEnOutputInt64", run_recognition_en, {"hostile_recognition_en_int64.onnx"}, Outcome::ClearError,
     "RecognitionEn model output is not a float tensor (element type 7, shape [1, 4, 97])"},
    {"RecognitionEnInputOtherHeight", run_recognition_en, {"hostile_recognition_en_height_32.onnx"},
     Outcome::RuntimeError, "Got invalid dimensions for input: x"},
    {"RecognitionEnNanScores", run_recognition_en, {"hostile_recognition_en_nan.onnx"}, Outcome::Result,
     "\"\" 0 probabilities"},
    // Vietnamese recognizer.
    {"RecognitionViDecoderWithoutMemory", run_recognition_vi,
     {"recognition_vi_encoder.onnx", "hostile_recognition_vi_decoder_no_memory.onnx"}, Outcome::RuntimeError,
     "Invalid input name: memory"},
    {"RecognitionViDecoderFloatIds", run_recognition_vi,
     {"recognition_vi_encoder.onnx", "hostile_recognition_vi_decoder_float_ids.onnx"}, Outcome::RuntimeError,
     "Unexpected input data type. Actual: (tensor(int64)) , expected: (tensor(float))"},
    {"RecognitionViDecoderOutputInt64", run_recognition_vi,
     {"recognition_vi_encoder.onnx", "hostile_recognition_vi_decoder_int64.onnx"}, Outcome::ClearError,
     "RecognitionVi decoder output of shape [1, 1, 64] is not a float tensor"},
    {"RecognitionViEncoderOtherWidth", run_recognition_vi,
     {"hostile_recognition_vi_encoder_width_200.onnx", "recognition_vi_decoder_eos.onnx"}, Outcome::RuntimeError,
     "Got invalid dimensions for input: image"},
    // An empty memory is passed on as it is; the decoder here does not need it.
    {"RecognitionViEmptyMemory", run_recognition_vi,
     {"hostile_recognition_vi_encoder_empty.onnx", "recognition_vi_decoder_eos.onnx"}, Outcome::Result, "\"\" 0"},
    // NaN scores pick id 0 at every step: 129 runs, no text.
    {"RecognitionViNanScores", run_recognition_vi,
     {"recognition_vi_encoder.onnx", "hostile_recognition_vi_decoder_nan.onnx"}, Outcome::Result, "\"\" 0"},
};

INSTANTIATE_TEST_SUITE_P(Contracts, HostileModel, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// A map at half the input's resolution is scaled back like a full one.
TEST(HostileDetection, HalfResolutionMapFindsTheSameRegion) {
    const cv::Mat image = page();
    const std::vector<kavo::Box> full = kavo::Detection(model_path("engine_detection_dark.onnx"))(image);
    const std::vector<kavo::Box> half = kavo::Detection(model_path("hostile_detection_half_map.onnx"))(image);
    ASSERT_EQ(full.size(), 1u);
    ASSERT_EQ(half.size(), 1u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_LE(cv::norm(full[0][i] - half[0][i]), 3.0) << "corner " << i;
    }
}

}  // namespace
