/*
 * Checks how a crop becomes network input, how two class scores become a label of "0" or "180",
 * when a crop is turned, and which errors unusable crops and models cause. The lookup model's
 * scores depend on the green channel, so a test picks its verdict by green value, while red and
 * blue reveal a turn. The classifier turns crops in place, so tests that look at pixels afterwards
 * keep a separate copy for comparison.
 */
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "kavo/classification.h"
#include "test_support.h"

namespace {

using kavo::Classification;

// RGB crop with a uniform green channel (what the lookup models read) and red and blue
// channels that differ from pixel to pixel, so that a turn is visible.
cv::Mat patterned_crop(int cols, int rows, int green) {
    cv::Mat crop(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            // The modulo keeps red and blue within 0..255; green has to be in that range already,
            // or the cast wraps it. In a 61 x 23 crop red is 0 at the top left and (60 * 7 + 22 *
            // 13) % 256 = 194 at the bottom right, so a half turn shows.
            crop.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>((x * 7 + y * 13) % 256),
                                                 static_cast<uchar>(green),
                                                 static_cast<uchar>((x * y + 3 * x) % 256));
        }
    }
    return crop;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    // Size and type are compared first because cv::norm throws when they differ. NORM_INF is the
    // largest difference in any channel, so 0 means identical pixels.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// Compares without OpenCV's own rotation: in a 61 x 23 crop, pixel (0, 0) has to land in row 22,
// column 60. Both images must be CV_8UC3.
bool turned_180(const cv::Mat& turned, const cv::Mat& original) {
    if (turned.size() != original.size() || turned.type() != original.type()) {
        return false;
    }
    for (int y = 0; y < original.rows; ++y) {
        for (int x = 0; x < original.cols; ++x) {
            if (turned.at<cv::Vec3b>(original.rows - 1 - y, original.cols - 1 - x) != original.at<cv::Vec3b>(y, x)) {
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Input layout

struct LayoutCase {
    const char* name;
    int cols, rows;
    // Red, green, blue. No case uses a value that normalises to 0, so a filled column cannot pass
    // for padding.
    cv::Vec3b rgb;
    int filled;  // columns holding the crop; the rest of each row is padding
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ClassificationLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ClassificationLayout, ScaledNormalisedAndPaddedRight) {
    const LayoutCase& c = GetParam();
    const cv::Mat crop(c.rows, c.cols, CV_8UC3, cv::Scalar(c.rgb[0], c.rgb[1], c.rgb[2]));
    const std::vector<float> input = Classification::preprocess_single(crop);
    // Fatal, because the loops below index up to 2 * 9216 + 47 * 192 + 191 = 27647.
    ASSERT_EQ(input.size(), 27648u);

    // Only channel 0 is shifted.
    const float expected[3] = {static_cast<float>(c.rgb[0] / 127.5 - 1.0), static_cast<float>(c.rgb[1] / 127.5),
                               static_cast<float>(c.rgb[2] / 127.5)};
    int mismatches = 0;
    for (int ch = 0; ch < 3; ++ch) {
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 192; ++x) {
                const float value = input[static_cast<size_t>(ch * 9216 + y * 192 + x)];
                const float want = x < c.filled ? expected[ch] : 0.0f;
                // The counter rises only on a mismatch, so the first five are printed and the rest
                // just counted.
                if (std::fabs(value - want) > 1e-6f && mismatches++ < 5) {
                    ADD_FAILURE() << "channel " << ch << " row " << y << " column " << x << ": " << value
                                  << ", expected " << want;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The filled width is 48 * cols / rows, rounded up and capped at 192. 10 x 100 gives 4.8, so 5; 1
// x 1000 gives 0.048, so 1, where rounding to nearest would leave no column at all; 100 x 10 gives
// 480, so 192.
INSTANTIATE_TEST_SUITE_P(
    Crops, ClassificationLayout,
    ::testing::Values(LayoutCase{"Square48", 48, 48, {200, 100, 50}, 48},
                      LayoutCase{"Wide960x48Squeezed", 960, 48, {200, 100, 50}, 192},
                      LayoutCase{"Wide100x10Capped", 100, 10, {30, 220, 5}, 192},
                      LayoutCase{"Narrow10x100", 10, 100, {255, 1, 255}, 5},
                      LayoutCase{"Thin1x1000", 1, 1000, {0, 255, 128}, 1},
                      LayoutCase{"Ratio2", 40, 20, {90, 90, 90}, 96}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(ClassificationLayout, RejectsCropsThatAreNotThreeChannel8Bit) {
    EXPECT_THROW(Classification::preprocess_single(cv::Mat(20, 40, CV_8UC1, cv::Scalar(9))), std::runtime_error);
    EXPECT_THROW(Classification::preprocess_single(cv::Mat(20, 40, CV_32FC3, cv::Scalar(9))), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Labels, scores and turning, with the lookup model (scores chosen by the crop's green value)

struct Verdict {
    const char* name;
    int green;
    std::string label;
    float score;
    bool exact;  // the score must be this float, not just close to it
    bool turned;
};

void PrintTo(const Verdict& v, std::ostream* os) { *os << v.name; }

// The nearest float to 0.98 lies slightly above it, so a comparison against the double 0.98 would
// turn this crop. The case therefore pins a strict comparison in single precision.
const float at_threshold = 0.98f;
const float above_threshold = std::nextafter(std::nextafter(0.98f, 1.0f), 1.0f);

const std::vector<Verdict> verdicts = {
    {"EqualScores", 0, "0", 0.5f, true, false},
    {"ExactlyThreshold", 10, "180", at_threshold, true, false},
    {"JustAboveThreshold", 20, "180", above_threshold, true, true},
    {"UpsideDownButUnsure", 30, "180", 0.9f, false, false},
    {"UprightAndSure", 40, "0", static_cast<float>(1.0 / (1.0 + std::exp(-4.0))), false, false},
    {"UpsideDownAndSure", 50, "180", static_cast<float>(1.0 / (1.0 + std::exp(-6.0))), false, true},
};

void expect_verdict(const Verdict& v, const std::pair<std::string, float>& result, const cv::Mat& after,
                    const cv::Mat& before) {
    EXPECT_EQ(result.first, v.label) << v.name;
    if (v.exact) {
        EXPECT_EQ(result.second, v.score) << v.name;
    } else {
        EXPECT_NEAR(result.second, v.score, 1e-6f) << v.name;
    }
    if (v.turned) {
        EXPECT_TRUE(turned_180(after, before)) << v.name << " should have been turned";
    } else {
        EXPECT_TRUE(same_pixels(after, before)) << v.name << " should be untouched";
    }
}

class ClassificationVerdict : public ::testing::TestWithParam<Verdict> {};

TEST_P(ClassificationVerdict, LabelScoreAndTurn) {
    const Verdict& v = GetParam();
    Classification classifier(kavo::test::model_path("classification_lookup.onnx"));
    const cv::Mat original = patterned_crop(61, 23, v.green);
    // Cloned because copying a cv::Mat shares its pixels: a turn in place would also change the
    // original and the comparison would prove nothing.
    std::vector<cv::Mat> crops{original.clone()};
    const auto results = classifier(crops);
    ASSERT_EQ(results.size(), 1u);
    expect_verdict(v, results[0], crops[0], original);
}

INSTANTIATE_TEST_SUITE_P(Scores, ClassificationVerdict, ::testing::ValuesIn(verdicts),
                         [](const ::testing::TestParamInfo<Verdict>& info) { return std::string(info.param.name); });

TEST(Classification, ResultsInInputOrderAcrossTwoBatches) {
    // Widths fall with the index, so the ratio sort reverses the list; eight crops
    // run as a batch of six and a batch of two.
    Classification classifier(kavo::test::model_path("classification_lookup.onnx"));
    std::vector<Verdict> expected = verdicts;
    expected.push_back(verdicts[5]);
    expected.push_back(verdicts[2]);
    std::vector<cv::Mat> originals;
    std::vector<cv::Mat> crops;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Widths run from 200 down to 60 at a fixed height of 20, so the ratios are all different.
        // Results left in sorted order would give crop 0 the "180" of crop 7 instead of its own
        // "0".
        originals.push_back(patterned_crop(200 - 20 * static_cast<int>(i), 20, expected[i].green));
        crops.push_back(originals.back().clone());
    }
    const auto results = classifier(crops);
    ASSERT_EQ(results.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Two verdicts occur twice in the list, so their names alone would not tell which crop
        // failed.
        SCOPED_TRACE("crop " + std::to_string(i));
        expect_verdict(expected[i], results[i], crops[i], originals[i]);
    }
}

TEST(Classification, EmptyListDoesNotRunTheModel) {
    // This model fails whenever it runs.
    Classification classifier(kavo::test::model_path("classification_wrong_output_name.onnx"));
    std::vector<cv::Mat> crops;
    EXPECT_TRUE(classifier(crops).empty());
}

TEST(Classification, CropWithoutPixelsIsRejectedByTheResize) {
    Classification classifier(kavo::test::model_path("classification_lookup.onnx"));
    // A default cv::Mat has type CV_8UC1, yet the error expected here is OpenCV's own and not the
    // runtime_error that other wrong types get.
    std::vector<cv::Mat> crops{patterned_crop(30, 10, 0), cv::Mat()};
    EXPECT_THROW(classifier(crops), cv::Exception);
}

// ---------------------------------------------------------------------------
// Models that break the output contract

struct BrokenModel {
    const char* name;
    const char* file;
    const char* message;  // expected in the runtime_error; nullptr: the runtime itself fails
};

void PrintTo(const BrokenModel& b, std::ostream* os) { *os << b.name; }

class ClassificationBrokenModel : public ::testing::TestWithParam<BrokenModel> {};

TEST_P(ClassificationBrokenModel, RejectedWithClearError) {
    const BrokenModel& b = GetParam();
    // Built outside the checks below: these models have to load, and the error has to come from
    // running them.
    Classification classifier(kavo::test::model_path(b.file));
    std::vector<cv::Mat> crops{patterned_crop(40, 20, 50)};
    const cv::Mat before = crops[0].clone();
    if (b.message == nullptr) {
        EXPECT_THROW(classifier(crops), Ort::Exception);
    } else {
        try {
            classifier(crops);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // Matches part of the message, so text around it may change. An exception of another
            // type, such as Ort::Exception, is not caught here and fails the test.
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
    // The output has to be checked before any crop is turned, so a failed call leaves the caller's
    // pixels as they were.
    EXPECT_TRUE(same_pixels(crops[0], before));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ClassificationBrokenModel,
    ::testing::Values(
        BrokenModel{"Flat", "classification_flat_output.onnx",
                    "Classification model output has shape [2]; expected [1, 2]"},
        BrokenModel{"Rank3", "classification_rank3_output.onnx", "output has shape [1, 2, 1]; expected [1, 2]"},
        BrokenModel{"WrongBatch", "classification_double_batch.onnx", "output has shape [2, 2]; expected [1, 2]"},
        BrokenModel{"ThreeClasses", "classification_three_classes.onnx", "output has shape [1, 3]; expected [1, 2]"},
        BrokenModel{"Int64", "classification_int64_output.onnx", "not a float tensor"},
        BrokenModel{"OutputNotNamedOutput", "classification_wrong_output_name.onnx", nullptr}),
    [](const ::testing::TestParamInfo<BrokenModel>& info) { return std::string(info.param.name); });

TEST(Classification, MissingModelFileFailsConstruction) {
    EXPECT_THROW(Classification(kavo::test::model_path("classification_no_such_model.onnx")), Ort::Exception);
}

}  // namespace
