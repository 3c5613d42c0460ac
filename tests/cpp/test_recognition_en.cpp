/*
 * Drives RecognitionEn in three ways: its preprocessing alone, whole batches through test models
 * whose text reveals the batch width and crop colour, and the real weights on rendered lines. The
 * first two use crops of one flat colour, because resizing leaves such pixels as they are and the
 * expected numbers stay simple. Parameterised suites pair a table of cases with one test body.
 * Models with a wrong output shape, type or name exercise the error path. The tests on real
 * weights need the weights folder to be built first.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "kavo/classification.h"
#include "kavo/recognition_en.h"
#include "test_support.h"

namespace {

using kavo::RecognitionEn;

// cv::Mat takes rows before columns, the reverse of this helper's parameters. The colour values
// land in channels 0, 1 and 2 as given, so the crop is in RGB order.
cv::Mat uniform_crop(int cols, int rows, cv::Vec3b rgb) {
    return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(rgb[0], rgb[1], rgb[2]));
}

RecognitionEn echo_model() { return RecognitionEn(kavo::test::model_path("recognition_en_echo.onnx")); }

// ---------------------------------------------------------------------------
// Input layout

struct LayoutCase {
    const char* name;
    int cols, rows;
    int max_width;
    cv::Vec3b rgb;
    int filled;  // columns holding the crop; the rest of each row is padding
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure
// instead of the struct's raw bytes. It has to stay in the namespace of LayoutCase for that.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// The instantiated cases run under the suite name Crops/RecognitionEnLayout, so the plain TEST
// further down can use RecognitionEnLayout without a clash over the fixture class.
class RecognitionEnLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RecognitionEnLayout, ScaledNormalisedAndPaddedRight) {
    const LayoutCase& c = GetParam();
    const RecognitionEn recognizer = echo_model();
    const std::vector<float> input = recognizer.preprocess_single(uniform_crop(c.cols, c.rows, c.rgb), c.max_width);
    const size_t width = static_cast<size_t>(c.max_width);
    // The loops below index up to 3 x 48 x width, so a shorter vector has to end the test here. At
    // width 320 that is 46080 values.
    ASSERT_EQ(input.size(), 3 * 48 * width);

    // Only channel 0 is shifted.
    const float expected[3] = {static_cast<float>(c.rgb[0] / 127.5 - 1.0), static_cast<float>(c.rgb[1] / 127.5),
                               static_cast<float>(c.rgb[2] / 127.5)};
    // For the colour 200, 100, 50 the expected values are about 0.5686, 0.7843 and 0.3922.
    int mismatches = 0;
    for (size_t ch = 0; ch < 3; ++ch) {
        for (size_t y = 0; y < 48; ++y) {
            for (size_t x = 0; x < width; ++x) {
                // Values lie plane by plane, then row by row: channel 1, row 2, column 3 at width
                // 320 is element 15360 + 640 + 3 = 16003.
                const float value = input[ch * 48 * width + y * width + x];
                // Padding is 0.0 in every channel, which differs from a black pixel in channel 0:
                // that one normalises to -1.0.
                const float want = x < static_cast<size_t>(c.filled) ? expected[ch] : 0.0f;
                // The counter sits behind the && and so goes up only on a mismatch. The first five
                // are reported one by one; later ones show only in the final total.
                if (std::fabs(value - want) > 1e-6f && mismatches++ < 5) {
                    ADD_FAILURE() << "channel " << ch << " row " << y << " column " << x << ": " << value
                                  << ", expected " << want;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The filled width is the crop's width scaled to 48 rows: 10 x 48 / 100 = 4.8 is expected as 5,
// and 1 x 48 / 1000 = 0.048 still fills one column. A 1000 x 48 crop would need 1000 columns and
// is squeezed into 320, which leaves no padding.
INSTANTIATE_TEST_SUITE_P(
    Crops, RecognitionEnLayout,
    ::testing::Values(LayoutCase{"Narrow10x100", 10, 100, 320, {200, 100, 50}, 5},
                      LayoutCase{"Thin1x1000", 1, 1000, 320, {0, 255, 128}, 1},
                      LayoutCase{"Wide1000x48Squeezed", 1000, 48, 320, {255, 1, 255}, 320},
                      LayoutCase{"Square48", 48, 48, 336, {30, 220, 5}, 48},
                      LayoutCase{"FillsDynamicWidth", 336, 48, 336, {90, 90, 90}, 336}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(RecognitionEnLayout, RejectsBadCropsAndWidths) {
    const RecognitionEn recognizer = echo_model();
    // The two rejections have unrelated types, since invalid_argument derives from logic_error.
    // Neither expectation can pass on the other's exception.
    EXPECT_THROW(recognizer.preprocess_single(cv::Mat(20, 40, CV_8UC1, cv::Scalar(9)), 320), std::runtime_error);
    EXPECT_THROW(recognizer.preprocess_single(uniform_crop(40, 20, {1, 2, 3}), 0), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Batching: the echo models spell characters[W / 16] then characters[green] per crop.

struct DynamicCase {
    const char* file;
    bool dynamic;
};

TEST(RecognitionEn, DynamicWidthFromDeclaredInput) {
    for (const DynamicCase& c : {DynamicCase{"recognition_en_echo.onnx", true},
                                 DynamicCase{"recognition_en_echo_fixed.onnx", false}}) {
        // The flag is read straight after construction, before any crop is run, so it has to come
        // from the opened model itself.
        EXPECT_EQ(RecognitionEn(kavo::test::model_path(c.file)).dynamic_width, c.dynamic) << c.file;
    }
}

// The green value does double duty: it is the pixel value and the index of the second expected
// character. Non-zero greens in the cases run from 51 to 66 and so differ from the width indices
// 20, 21 and 30; the two characters of a text are thus different table entries.
struct CropSpec {
    int cols, rows, green;
    int width;  // batch width the crop is expected to run at
};

struct BatchCase {
    const char* name;
    const char* model;
    std::vector<CropSpec> crops;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class RecognitionEnBatches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(RecognitionEnBatches, WidthPerBatchResultsInInputOrder) {
    const BatchCase& c = GetParam();
    RecognitionEn recognizer(kavo::test::model_path(c.model));
    std::vector<cv::Mat> crops;
    for (const CropSpec& s : c.crops) {
        // The cast is needed because s.green is an int, and narrowing a non-constant int inside
        // braces does not compile.
        crops.push_back(uniform_crop(s.cols, s.rows, {120, static_cast<uchar>(s.green), 40}));
    }
    const auto [texts, probabilities] = recognizer(crops);
    ASSERT_EQ(texts.size(), c.crops.size());
    ASSERT_EQ(probabilities.size(), c.crops.size());
    const auto& table = recognizer.decoder.characters;
    // This is the softmax value of one entry among 97 that leads the other 96 by 10, about 0.9957.
    const float clear = static_cast<float>(1.0 / (1.0 + 96.0 * std::exp(-10.0)));
    for (size_t i = 0; i < c.crops.size(); ++i) {
        // Width 320 gives index 20, 336 gives 21 and 480 gives 30, so the first character tells
        // which batch width the crop really ran at.
        const CropSpec& s = c.crops[i];
        // A green of 0 is the blank and adds nothing.
        std::string expected = table[static_cast<size_t>(s.width / 16)];
        if (s.green != 0) {
            expected += table[static_cast<size_t>(s.green)];
        }
        EXPECT_EQ(texts[i], expected) << "crop " << i << " (" << s.cols << " x " << s.rows << ")";
        // size() counts bytes, so this means one probability per character only as long as the
        // table entries used are single bytes.
        ASSERT_EQ(probabilities[i].size(), texts[i].size()) << "crop " << i;
        for (float p : probabilities[i]) {
            EXPECT_NEAR(p, clear, 1e-5f) << "crop " << i;
        }
    }
}

// Seven crops, listed out of ratio order: the six narrowest run together (widest ratio
// 7.0 -> 336 dynamic), the widest (ratio 10 -> 480 dynamic) alone.
const std::vector<CropSpec> seven_dynamic = {
    {480, 48, 51, 480}, {48, 48, 52, 336}, {336, 48, 53, 336}, {96, 48, 54, 336},
    {240, 48, 55, 336}, {24, 48, 56, 336}, {144, 48, 57, 336},
};

// Works on its own copy, so seven_dynamic keeps its widths and the same crops can serve both the
// dynamic and the fixed model.
std::vector<CropSpec> at_width(std::vector<CropSpec> crops, int width) {
    for (CropSpec& s : crops) {
        s.width = width;
    }
    return crops;
}

// The widest ratio in a run sets the width for all its crops: 70 x 10 has ratio 7, 7 x 48 = 336,
// and the square crop beside it runs at 336 too. Ratios up to 20/3 stay at 320. The fixed model
// keeps 320 even for a ratio of 1000 / 48.
INSTANTIATE_TEST_SUITE_P(
    Widths, RecognitionEnBatches,
    ::testing::Values(
        BatchCase{"NarrowCrops320", "recognition_en_echo.onnx", {{100, 48, 60, 320}, {20, 100, 61, 320}}},
        // 20/3 of the height is exactly the least width.
        BatchCase{"RatioTwentyThirds320", "recognition_en_echo.onnx", {{320, 48, 62, 320}}},
        BatchCase{"Ratio7Gives336", "recognition_en_echo.onnx", {{70, 10, 63, 336}, {48, 48, 64, 336}}},
        BatchCase{"Ratio10Gives480", "recognition_en_echo.onnx", {{480, 48, 65, 480}}},
        BatchCase{"BlankContent", "recognition_en_echo.onnx", {{48, 48, 0, 320}}},
        BatchCase{"SevenCropsTwoRuns", "recognition_en_echo.onnx", seven_dynamic},
        BatchCase{"FixedWidthModelAlways320", "recognition_en_echo_fixed.onnx", at_width(seven_dynamic, 320)},
        BatchCase{"FixedWidthSqueezesWideCrop", "recognition_en_echo_fixed.onnx", {{1000, 48, 66, 320}}}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

TEST(RecognitionEn, EmptyListDoesNotRunTheModel) {
    // This model fails whenever it runs.
    RecognitionEn recognizer(kavo::test::model_path("recognition_en_wrong_output_name.onnx"));
    const auto [texts, probabilities] = recognizer({});
    EXPECT_TRUE(texts.empty());
    EXPECT_TRUE(probabilities.empty());
}

TEST(RecognitionEn, NoTimeStepsGiveEmptyTexts) {
    RecognitionEn recognizer(kavo::test::model_path("recognition_en_no_steps.onnx"));
    const auto [texts, probabilities] =
        recognizer({uniform_crop(30, 30, {1, 60, 1}), uniform_crop(200, 20, {1, 61, 1})});
    // Each crop keeps an empty entry instead of being dropped, so results can still be matched to
    // crops by index.
    EXPECT_EQ(texts, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(probabilities, (std::vector<std::vector<float>>{{}, {}}));
}

TEST(RecognitionEn, CropWithoutPixelsIsRejectedByTheResize) {
    RecognitionEn recognizer = echo_model();
    // The exception leaves the whole call, so the good first crop gives no result either.
    EXPECT_THROW(recognizer({uniform_crop(30, 10, {1, 2, 3}), cv::Mat()}), cv::Exception);
}

// ---------------------------------------------------------------------------
// Models that break the output contract

struct BrokenModel {
    const char* name;
    const char* file;
    const char* message;  // expected in the runtime_error; nullptr: the runtime itself fails
};

void PrintTo(const BrokenModel& b, std::ostream* os) { *os << b.name; }

class RecognitionEnBrokenModel : public ::testing::TestWithParam<BrokenModel> {};

TEST_P(RecognitionEnBrokenModel, RejectedWithClearError) {
    const BrokenModel& b = GetParam();
    // Construction stands outside the expectations below, so every broken model must still open;
    // the error has to come from the run.
    RecognitionEn recognizer(kavo::test::model_path(b.file));
    const std::vector<cv::Mat> crops{uniform_crop(40, 20, {1, 70, 1})};
    if (b.message == nullptr) {
        // Ort::Exception derives from std::exception and not from std::runtime_error, so the
        // handler further down would not catch it and this case needs its own branch.
        EXPECT_THROW(recognizer(crops), Ort::Exception);
        return;
    }
    try {
        recognizer(crops);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
}

// The shape [1, 194] holds as many values as a valid [1, 2, 97], so a check of the element count
// alone would let it through. Messages are matched as substrings, which is why some leave out the
// leading words.
INSTANTIATE_TEST_SUITE_P(
    Outputs, RecognitionEnBrokenModel,
    ::testing::Values(
        BrokenModel{"Rank2", "recognition_en_rank2_output.onnx",
                    "RecognitionEn model output has shape [1, 194]; expected [1, T, 97]"},
        BrokenModel{"WrongBatch", "recognition_en_double_batch.onnx",
                    "output has shape [2, 2, 97]; expected [1, T, 97]"},
        BrokenModel{"Classes96", "recognition_en_96_classes.onnx", "output has shape [1, 2, 96]; expected [1, T, 97]"},
        BrokenModel{"Double", "recognition_en_double_output.onnx", "not a float tensor"},
        BrokenModel{"OutputNotNamedOutput", "recognition_en_wrong_output_name.onnx", nullptr}),
    [](const ::testing::TestParamInfo<BrokenModel>& info) { return std::string(info.param.name); });

TEST(RecognitionEn, MissingModelFileFailsConstruction) {
    EXPECT_THROW(RecognitionEn(kavo::test::model_path("recognition_en_no_such_model.onnx")), Ort::Exception);
}

// ---------------------------------------------------------------------------
// The real models on rendered text

size_t edit_distance(const std::string& a, const std::string& b) {
    // Levenshtein distance over bytes, kept in one row: after round i, row[j] is the distance
    // between the first i bytes of a and the first j of b. For "ab" and "b" the row goes from 0 1
    // to 1 1 to 2 1, so the result is 1.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        // Saves the upper-left value before row[0] is overwritten; the first column then costs i
        // deletions.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // At this point row[j] still belongs to the previous round and row[j - 1] already to
            // this one. The three candidates are a deletion, an insertion, and a match or
            // substitution.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The truth must not be empty, as its length is the divisor. The rate can exceed 1 when the text
// read is much longer than the truth.
double character_error_rate(const std::string& truth, const std::string& read) {
    return static_cast<double>(edit_distance(truth, read)) / static_cast<double>(truth.size());
}

// Black text on white with a small margin, as the detector's crops look.
cv::Mat render_line(const std::string& text) {
    const int font = cv::FONT_HERSHEY_SIMPLEX;
    const double scale = 1.0;
    const int thickness = 2;
    const int margin = 3;  // detector crops fit the ink closely
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, font, scale, thickness, &baseline);
    cv::Mat crop(size.height + baseline + 2 * margin, size.width + 2 * margin, CV_8UC3, cv::Scalar::all(255));
    // putText takes the left end of the baseline, not the top corner. The size from getTextSize
    // leaves out the part below the baseline, hence the extra baseline in the crop's height.
    cv::putText(crop, text, cv::Point(margin, margin + size.height), font, scale, cv::Scalar::all(0), thickness,
                cv::LINE_AA);
    return crop;
}

class RealWeights : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use dir
    // without checking it again.
    void SetUp() override {
        dir = kavo::test::weights_dir();
        if (dir.empty()) {
            FAIL() << "real weights are not built (expected detection.onnx, classification.onnx and recognition.onnx "
                      "in the weights folder); run scripts/weights.sh";
        }
    }
    std::string weight(const char* name) const { return (std::filesystem::path(dir) / name).string(); }
    std::string dir;
};

// The upside-down test picks its short line by index 2, so the order matters.
const std::vector<std::string> lines = {
    "The quick brown fox jumps over the lazy dog.",
    "Invoice 2026: total $1,234.56",
    "total $1,234.56",
};

TEST_F(RealWeights, ReadsRenderedLines) {
    RecognitionEn recognizer(weight("recognition.onnx"));
    std::vector<cv::Mat> crops;
    for (const std::string& line : lines) {
        crops.push_back(render_line(line));
    }
    const auto [texts, probabilities] = recognizer(crops);
    ASSERT_EQ(texts.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // The limit allows two wrong characters in the first line (2 / 44 = 0.045) and one in the
        // second (1 / 29 = 0.034). The third has 15, where one error is 0.067, so it must be read
        // exactly.
        EXPECT_LT(character_error_rate(lines[i], texts[i]), 0.05) << "read \"" << texts[i] << "\"";
        ASSERT_EQ(probabilities[i].size(), texts[i].size());
        for (float p : probabilities[i]) {
            EXPECT_TRUE(p > 0.0f && p <= 1.0f) << p;
        }
    }
}

TEST_F(RealWeights, UpsideDownLineTurnedBackThenRead) {
    kavo::Classification classifier(weight("classification.onnx"));
    RecognitionEn recognizer(weight("recognition.onnx"));
    // A short line: the classifier squeezes every crop into 192 columns, which blurs long lines.
    const std::string& line = lines[2];
    const cv::Mat upright = render_line(line);
    cv::Mat upside_down;
    cv::rotate(upright, upside_down, cv::ROTATE_180);

    // Copying a cv::Mat shares its pixels. Without the clone, crops[1] and upright would be the
    // same buffer and the later check for an unchanged crop could not fail.
    std::vector<cv::Mat> crops{upside_down, upright.clone()};
    const auto verdicts = classifier(crops);
    ASSERT_EQ(verdicts.size(), 2u);
    EXPECT_EQ(verdicts[0].first, "180");
    EXPECT_GT(verdicts[0].second, 0.98f);
    EXPECT_EQ(verdicts[1].first, "0");
    // NORM_INF is the largest difference at any pixel. A half turn moves pixels without
    // interpolation, so two of them must restore the image exactly.
    EXPECT_EQ(cv::norm(crops[0], upright, cv::NORM_INF), 0.0) << "the upside-down crop was not turned back";
    EXPECT_EQ(cv::norm(crops[1], upright, cv::NORM_INF), 0.0) << "the upright crop was changed";

    // The recogniser gets the crops as the classifier left them, so both should now read as the
    // same line.
    const auto [texts, probabilities] = recognizer(crops);
    for (const std::string& text : texts) {
        EXPECT_LT(character_error_rate(line, text), 0.05) << "read \"" << text << "\"";
    }
}

}  // namespace
