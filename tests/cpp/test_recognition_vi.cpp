/*
 * Checks RecognitionVi from its parts up to the whole engine: the size rule, the pixel layout, the
 * decoding loop, rejected models, construction and a page read through OcrEngine. Test decoders
 * with scripted output make the exact text and confidence predictable. They share one small
 * vocabulary, which is written to a temporary file before a recogniser is built. The last test
 * combines real detection and classification weights with the scripted recogniser, so it needs the
 * weights folder.
 */
#include "kavo/recognition_vi.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kavo/ocr_engine.h"
#include "test_support.h"

namespace kavo {
namespace {

// ids 4..11 of the generated decoders (tests/models/recognition_vi_models.py).
const char* const vocab_json =
    "{\"chars\": [\"V\", \"i\", \"\xE1\xBB\x87\", \"t\", \" \", \"N\", \"a\", \"m\"], \"total_vocab_size\": 12}";
// The three escaped bytes are one UTF-8 character. The hex escape ends at the t because t is not a
// hex digit; a following letter from a to f would be swallowed.
const std::string viet_nam = "Vi\xE1\xBB\x87t Nam";
// Index i here is id i + 4, so id 6 is entry 2. The list has to match the order in vocab_json.
const std::vector<std::string> characters{"V", "i", "\xE1\xBB\x87", "t", " ", "N", "a", "m"};

std::string write_vocab(const std::string& content = vocab_json) {
    const std::string path = test::temp_dir() + "/vocab.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned. Binary mode keeps the bytes unchanged on every platform.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// The arguments are evaluated before the constructor starts, so the vocabulary file is in place
// when the recogniser opens it.
RecognitionVi make(const std::string& encoder, const std::string& decoder) {
    return RecognitionVi(test::model_path("recognition_vi_" + encoder + ".onnx"),
                         test::model_path("recognition_vi_" + decoder + ".onnx"), write_vocab());
}

// Takes width first, while cv::Mat wants rows first. All channels are equal, so the channel order
// has no effect on these crops.
cv::Mat plain(int width, int height, int value) { return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(value)); }

// An empty list would divide zero by zero and give NaN; the callers pass at least three values.
float mean(const std::vector<float>& values) {
    float sum = 0.0f;
    for (float v : values) sum += v;
    return sum / static_cast<float>(values.size());
}

struct SizeCase {
    int w, h, expected_height, min_width, max_width;
    int width;
};

class ComputeSize : public ::testing::TestWithParam<SizeCase> {};

// The width is scaled to the expected height, rounded up to a multiple of ten and then clamped.
// For 95 x 20 at height 32 that is 95 x 32 / 20 = 152, then 160. The height comes back as it was
// asked for.
TEST_P(ComputeSize, RoundsUpToTensThenClamps) {
    const SizeCase& c = GetParam();
    const auto [width, height] = RecognitionVi::compute_size(c.w, c.h, c.expected_height, c.min_width, c.max_width);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.expected_height);
}

// In the last case the minimum of 600 lies above the maximum of 512, so the result shows that the
// maximum is applied last.
INSTANTIATE_TEST_SUITE_P(Crops, ComputeSize,
                         ::testing::Values(SizeCase{100, 20, 32, 32, 512, 160},   // exact multiple
                                           SizeCase{95, 20, 32, 32, 512, 160},    // 152 rounds up
                                           SizeCase{64, 64, 32, 32, 512, 40},     // 32 rounds up
                                           SizeCase{10, 40, 32, 32, 512, 32},     // 10 below the minimum
                                           SizeCase{1000, 20, 32, 32, 512, 512},  // 1600 above the maximum
                                           SizeCase{300, 32, 32, 32, 512, 300},
                                           SizeCase{301, 32, 32, 32, 512, 310},
                                           SizeCase{33, 10, 48, 32, 512, 160},    // 158.4 truncates to 158
                                           SizeCase{100, 20, 32, 600, 512, 512}));  // maximum wins

TEST(RecognitionViPreprocess, PutsBlueFirstChannelFirst) {
    const RecognitionVi recognizer = make("encoder", "decoder_eos");
    const cv::Mat red(32, 40, CV_8UC3, cv::Scalar(255, 0, 0));  // RGB crop
    int height = 0;
    int width = 0;
    const std::vector<float> data = recognizer.preprocess(red, height, width);
    ASSERT_EQ(height, 32);
    ASSERT_EQ(width, 40);
    ASSERT_EQ(data.size(), 3u * 32u * 40u);
    // A plane is 32 x 40 = 1280 values. Red sits in channel 0 of the crop and must come out in the
    // third plane, from element 2560 on.
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(data[i], i < 2u * 32u * 40u ? 0.0f : 1.0f) << "at element " << i;
    }
}

TEST(RecognitionViPreprocess, WritesPlanesRowByRow) {
    const RecognitionVi recognizer = make("encoder", "decoder_eos");
    cv::Mat crop(32, 40, CV_8UC3);  // already 32 x 40: the pixels pass unchanged
    for (int y = 0; y < crop.rows; ++y) {
        for (int x = 0; x < crop.cols; ++x) {
            // The largest values are 6 x 39 = 234, 7 x 31 = 217 and 200, so none wraps in a byte.
            // The channels vary differently along x and y, which makes swapped axes or planes
            // visible.
            crop.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(6 * x), static_cast<uchar>(7 * y),
                                                 static_cast<uchar>((x + y) % 3 * 100));
        }
    }
    int height = 0;
    int width = 0;
    const std::vector<float> data = recognizer.preprocess(crop, height, width);
    ASSERT_EQ(data.size(), 3u * 32u * 40u);
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 40; ++x) {
                // Plane c takes crop channel 2 - c, which turns RGB into blue first, and scales it
                // to the range 0 to 1.
                const float expected = static_cast<float>(crop.at<cv::Vec3b>(y, x)[2 - c]) / 255.0f;
                // For plane 1, row 2, column 3 the index is (32 + 2) x 40 + 3 = 1363.
                ASSERT_NEAR(data[static_cast<size_t>((c * 32 + y) * 40 + x)], expected, 1e-6f)
                    << "channel " << c << " row " << y << " column " << x;
            }
        }
    }
}

TEST(RecognitionViPreprocess, ResizesToComputedSize) {
    const RecognitionVi recognizer = make("encoder", "decoder_eos");
    int height = 0;
    int width = 0;
    // The flat grey survives interpolation unchanged, so every value can be compared with 128 /
    // 255 although the crop grows from 95 x 20 to 160 x 32.
    const std::vector<float> data = recognizer.preprocess(plain(95, 20, 128), height, width);
    EXPECT_EQ(height, 32);
    EXPECT_EQ(width, 160);
    ASSERT_EQ(data.size(), 3u * 32u * 160u);
    for (float v : data) {
        ASSERT_NEAR(v, 128.0f / 255.0f, 1e-6f);
    }
}

TEST(RecognitionViPreprocess, EmptyCropFailsInTheImageLibrary) {
    const RecognitionVi recognizer = make("encoder", "decoder_eos");
    int height = 0;
    int width = 0;
    // An empty crop is not turned into an empty result: the OpenCV exception reaches the caller.
    EXPECT_THROW(recognizer.preprocess(cv::Mat(), height, width), cv::Exception);
}

TEST(RecognitionVi, FollowsEachCropsScriptInCropOrder) {
    RecognitionVi recognizer = make("encoder", "decoder_script");
    // The decoder picks its script from the encoder output: bright or dark, wide (W > 200) or narrow.
    const std::vector<cv::Mat> crops{plain(300, 32, 255), plain(100, 32, 255), plain(300, 32, 0),
                                     plain(64, 32, 0)};
    // The four crops cover each pairing of bright or dark with wide or narrow, so each text can
    // belong to only one position in the list.
    const auto [texts, confidences] = recognizer(crops);
    const std::vector<std::string> expected_texts{viet_nam, "Nam", "Vi\xE1\xBB\x87t", "Nm"};
    // Probabilities of the ids above 3, including id 50, which has no character.
    const std::vector<std::vector<float>> counted{
        {0.9f, 0.8f, 0.7f, 0.95f, 0.6f, 0.85f, 0.75f, 0.9f}, {0.9f, 0.8f, 0.7f}, {0.6f, 0.7f, 0.8f, 0.9f},
        {0.6f, 0.7f, 0.65f}};
    ASSERT_EQ(texts.size(), crops.size());
    ASSERT_EQ(confidences.size(), crops.size());
    for (size_t i = 0; i < crops.size(); ++i) {
        EXPECT_EQ(texts[i], expected_texts[i]) << "crop " << i;
        // The last crop averages three probabilities, 0.6, 0.7 and 0.65, for a text of two
        // characters: an id without a character adds no text but still counts towards the
        // confidence.
        EXPECT_NEAR(confidences[i], mean(counted[i]), 1e-5f) << "crop " << i;
    }
}

TEST(RecognitionVi, FeedsEveryIdSoFarToTheDecoder) {
    // Each id is the successor of the last one fed in; the inputs are declared memory first.
    RecognitionVi recognizer = make("encoder", "decoder_successor");
    const auto [texts, confidences] = recognizer({plain(120, 32, 90)});
    ASSERT_EQ(texts.size(), 1u);
    // Ids 4 to 11 in order spell exactly this text. A decoder that did not see the newest id would
    // repeat a character instead of moving on.
    EXPECT_EQ(texts[0], viet_nam);
    EXPECT_NEAR(confidences[0], 0.9f, 1e-5f);
}

TEST(RecognitionVi, EosAtOnceGivesEmptyTextPerCrop) {
    RecognitionVi recognizer = make("encoder", "decoder_eos");
    const auto [texts, confidences] = recognizer({plain(40, 32, 255), plain(80, 20, 0)});
    EXPECT_EQ(texts, (std::vector<std::string>{"", ""}));
    // With no id to average, the confidence is 0 and not the NaN of a division by zero, and each
    // crop keeps its entry.
    EXPECT_EQ(confidences, (std::vector<float>{0.0f, 0.0f}));
}

TEST(RecognitionVi, StopsAfter129DecoderRuns) {
    // The decoder never gives <eos>; its step t emits character t mod 8, one row more than allowed.
    RecognitionVi recognizer = make("encoder", "decoder_endless");
    const auto [texts, confidences] = recognizer({plain(50, 32, 255)});
    std::string expected;
    // 129 is 16 x 8 + 1, so the text is the vocabulary sixteen times over plus one more "V". One
    // run more or less would change its end.
    for (int step = 0; step < 129; ++step) {
        expected += characters[static_cast<size_t>(step % 8)];
    }
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], expected);
    EXPECT_NEAR(confidences[0], 0.5f, 1e-5f);
}

TEST(RecognitionVi, TiesGoToTheLowerId) {
    // Step 0: ids 5 and 7 share the largest score; step 1: ids 2 (<eos>) and 4.
    RecognitionVi recognizer = make("encoder", "decoder_ties");
    const auto [texts, confidences] = recognizer({plain(50, 32, 255)});
    ASSERT_EQ(texts.size(), 1u);
    // At step 1 the lower id is <eos>, so decoding ends there; choosing id 4 would have added a
    // "V".
    EXPECT_EQ(texts[0], "i");
    const float top = std::exp(3.0f);
    // Matches a softmax over eight scores, two of 3 and six of 0: about 20.09 / 46.17 = 0.435.
    // Only the first step counts, since the second one ends the text.
    EXPECT_NEAR(confidences[0], top / (2.0f * top + 6.0f), 1e-6f);
}

TEST(RecognitionVi, EmptyCropListRunsNoModel) {
    // Both models would fail if they were run.
    RecognitionVi recognizer = make("encoder_no_memory", "decoder_renamed");
    // Both models still have to open, as the constructor is not guarded here; only running them
    // would throw.
    const auto [texts, confidences] = recognizer({});
    EXPECT_TRUE(texts.empty());
    EXPECT_TRUE(confidences.empty());
}

// Tells which side is expected to fail: Runtime stands for std::runtime_error with a message to
// check, Ort for an Ort::Exception from the runtime, whose text is not compared.
enum class Error { Runtime, Ort };

struct BrokenCase {
    const char* name;
    const char* encoder;
    const char* decoder;
    Error error;
    std::string message;  // part of what() for Error::Runtime
};

class RecognitionViRejects : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(RecognitionViRejects, ModelsBreakingTheContract) {
    const BrokenCase& c = GetParam();
    // Built outside the try block, so a model that fails to open ends the test with an uncaught
    // exception instead of passing as a rejection.
    RecognitionVi recognizer = make(c.encoder, c.decoder);
    const std::vector<cv::Mat> crops{plain(60, 32, 255)};
    try {
        recognizer(crops);
        FAIL() << "no error";
    } catch (const Ort::Exception& e) {
        EXPECT_EQ(c.error, Error::Ort) << e.what();
    } catch (const std::runtime_error& e) {
        // The type has to be checked first. Cases that expect Ort::Exception carry an empty
        // message, and an empty string is found in any text, so the next check alone would pass.
        ASSERT_EQ(c.error, Error::Runtime) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

// A decoder with V = 0 offers no score to choose from. In the too-short case, [1, 1, 64] holds one
// row of 64 values where two steps need 128, so rank and class count alone would not reveal it.
INSTANTIATE_TEST_SUITE_P(
    Models, RecognitionViRejects,
    ::testing::Values(
        BrokenCase{"DecoderInputsNamedOtherwise", "encoder", "decoder_renamed", Error::Ort, ""},
        BrokenCase{"EncoderWithoutMemory", "encoder_no_memory", "decoder_eos", Error::Ort, ""},
        BrokenCase{"EncoderOutputNotFloat", "encoder_double", "decoder_eos", Error::Runtime,
                   "RecognitionVi encoder output is not a float tensor"},
        BrokenCase{"DecoderOutputRank2", "encoder", "decoder_rank2", Error::Runtime,
                   "RecognitionVi decoder output has shape [1, 64]; expected [1, T, V]"},
        BrokenCase{"DecoderWithoutScores", "encoder", "decoder_no_scores", Error::Runtime,
                   "RecognitionVi decoder output has shape [1, 1, 0]; expected [1, T, V]"},
        BrokenCase{"DecoderOutputTooShort", "encoder", "decoder_short", Error::Runtime,
                   "RecognitionVi decoder output has shape [1, 1, 64] with 64 values; expected at least T x V = 2 x 64"},
        BrokenCase{"DecoderOutputNotFloat", "encoder", "decoder_double", Error::Runtime,
                   "RecognitionVi decoder output of shape [1, 1, 64] is not a float tensor"}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

TEST(RecognitionViConstruction, OpensBothModelsBeforeTheVocabulary) {
    const std::string encoder = test::model_path("recognition_vi_encoder.onnx");
    const std::string decoder = test::model_path("recognition_vi_decoder_eos.onnx");
    const std::string missing_model = test::model_path("recognition_vi_missing.onnx");
    const std::string missing_vocab = test::temp_dir() + "/missing.json";

    EXPECT_THROW(RecognitionVi(missing_model, decoder, write_vocab()), Ort::Exception);
    // Decoder and vocabulary are both missing here, so the exception type shows which is opened
    // first: a vocabulary read earlier would raise std::runtime_error instead.
    EXPECT_THROW(RecognitionVi(encoder, missing_model, missing_vocab), Ort::Exception);
    EXPECT_THROW(RecognitionVi(encoder, test::model_path("not_a_model.onnx"), missing_vocab), Ort::Exception);
    try {
        // With both models valid the constructor gets as far as the vocabulary, and the message
        // must name the path exactly.
        RecognitionVi recognizer(encoder, decoder, missing_vocab);
        FAIL() << "opened without a vocabulary";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open vocab file: " + missing_vocab);
    }
    // The JSON parses but lacks total_vocab_size, and the JSON library's own type_error reaches
    // the caller.
    EXPECT_THROW(RecognitionVi(encoder, decoder, write_vocab(R"({"chars": ["a"]})")),
                 nlohmann::json::type_error);
}

TEST(RecognitionViConstruction, LoadsTheVocabulary) {
    const RecognitionVi recognizer = make("encoder", "decoder_eos");
    // The file lists only eight characters, so the other four entries, ids 0 to 3, do not come
    // from it.
    EXPECT_EQ(recognizer.vocab.id_to_token.size(), 12u);
    EXPECT_EQ(recognizer.vocab.id_to_token.at(6), "\xE1\xBB\x87");
    EXPECT_EQ(recognizer.vocab.total_vocab_size, 12);
}

TEST(RecognitionViEngine, ReadsEveryDetectedRegionWithItsScript) {
    namespace fs = std::filesystem;
    const std::string real = test::weights_dir();
    ASSERT_FALSE(real.empty()) << "real weights (detection.onnx, classification.onnx) are missing; build them with "
                                  "tools/build_weights.py";
    const fs::path dir = test::temp_dir();
    const fs::path weights = dir / "weights";
    fs::create_directories(weights);
    // The folder is put together file by file under the names the engine looks for. It holds no
    // recognition.onnx, so a Vietnamese request has to work without the English model.
    fs::copy_file(fs::path(real) / "detection.onnx", weights / "detection.onnx");
    fs::copy_file(fs::path(real) / "classification.onnx", weights / "classification.onnx");
    fs::copy_file(test::model_path("recognition_vi_encoder.onnx"), weights / "model_encoder.onnx");
    fs::copy_file(test::model_path("recognition_vi_decoder_script.onnx"), weights / "model_decoder.onnx");
    std::ofstream(weights / "vocab.json", std::ios::binary) << vocab_json;

    // Dark text on white: every crop is bright, so the decoder picks its script by
    // the crop's width alone: the short word reads "Nam", the long line "Viet Nam".
    cv::Mat page(260, 1000, CV_8UC3, cv::Scalar::all(255));
    cv::putText(page, "Hello", cv::Point(60, 80), cv::FONT_HERSHEY_SIMPLEX, 1.4, cv::Scalar::all(0), 3);
    cv::putText(page, "The quick brown fox jumps over the dog", cv::Point(60, 190), cv::FONT_HERSHEY_SIMPLEX, 1.4,
                cv::Scalar::all(0), 3);
    const std::string image = (dir / "page.png").string();
    ASSERT_TRUE(cv::imwrite(image, page));

    // Comes after all the copies and the vocabulary, so the engine finds a complete folder
    // whenever it opens its files.
    OcrEngine engine(weights.string());
    const std::vector<OcrResult> results = engine.extract(image, "vi", false, "");
    // Each line must come back as one region, even the long one with its many words; a split line
    // would also shift the indices used below.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].text, "Nam");
    EXPECT_NEAR(results[0].confidence, mean({0.9f, 0.8f, 0.7f}), 1e-5f);
    // The first word stands on a baseline at y = 80, so the top of its box must lie above that.
    // The second line's baseline is 190, and its box must start below 120, which proves the
    // top-to-bottom order.
    EXPECT_LT(results[0].box[0].y, 80);
    EXPECT_EQ(results[1].text, viet_nam);
    // The mean is 6.45 / 8 = 0.80625, against 0.8 for the short word. The gap is far above the
    // tolerance, so swapped confidences would be noticed.
    EXPECT_NEAR(results[1].confidence, mean({0.9f, 0.8f, 0.7f, 0.95f, 0.6f, 0.85f, 0.75f, 0.9f}), 1e-5f);
    EXPECT_GT(results[1].box[0].y, 120);
}

}  // namespace
}  // namespace kavo
