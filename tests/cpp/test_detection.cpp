// Detection end to end: network input size, preprocessing, output checks, real model.

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kavo/detection.h"
#include "kavo/reading_order.h"
#include "test_support.h"

namespace kavo {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Corners run clockwise from the top left, the order in which the detector returns them; equality
// on boxes depends on it.
Box block(int x0, int y0, int x1, int y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// The plane models return normalized input channel c as the probability map.
class PlaneDetector : public ::testing::Test {
protected:
    // Loads the three models once for the whole suite; the tests share them and do not change
    // them.
    static void SetUpTestSuite() {
        for (int c = 0; c < 3; ++c) {
            detectors[c] = std::make_unique<Detection>(test::model_path("detection_plane" + std::to_string(c) + ".onnx"));
        }
    }
    // Releases the models when the suite ends instead of leaving them to static destruction.
    static void TearDownTestSuite() {
        for (auto& d : detectors) d.reset();
    }
    static std::unique_ptr<Detection> detectors[3];
};
std::unique_ptr<Detection> PlaneDetector::detectors[3];

TEST_F(PlaneDetector, ResizeToMultiplesOf32) {
    struct Case {
        // Rows come first here, as in the cv::Mat constructor, while cv::Size takes the width
        // first.
        int rows, cols, new_rows, new_cols;
    };
    const std::vector<Case> cases = {
        {500, 1000, 480, 960},   // ratio 0.96
        {1080, 1920, 544, 960},  // 540 rounds to 544
        {48, 48, 64, 64},        // 1.5 rounds up
        {33, 47, 32, 32},
        {10, 10, 32, 32},        // never below 32
        {16, 1000, 32, 960},
        {960, 100, 960, 96},     // a longest side of 960 is not scaled
        {2000, 10, 960, 32},
    };
    // A longest side above 960 is scaled down to it, then each side goes to the nearest multiple
    // of 32. For 16 x 1000 the ratio 0.96 gives 15.36 rows, less than half of 32, so rounding
    // yields 0 and the minimum lifts it to 32.
    for (const Case& c : cases) {
        const cv::Mat resized = detectors[0]->resize(cv::Mat(c.rows, c.cols, CV_8UC3, cv::Scalar(9, 9, 9)));
        EXPECT_EQ(resized.rows, c.new_rows) << c.rows << "x" << c.cols;
        EXPECT_EQ(resized.cols, c.new_cols) << c.rows << "x" << c.cols;
        EXPECT_EQ(resized.type(), CV_8UC3);
    }
}

TEST(ZeroPad, ContentStaysTopLeft) {
    struct Case {
        int rows, cols, new_rows, new_cols;
    };
    // Only a side shorter than 32 grows; 40 and 50 stay as they are, although they are not
    // multiples of 32.
    for (const Case& c : std::vector<Case>{{10, 10, 32, 32}, {20, 40, 32, 40}, {1, 50, 32, 50}}) {
        const cv::Mat image(c.rows, c.cols, CV_8UC3, cv::Scalar(7, 8, 9));
        const cv::Mat padded = Detection::zero_pad(image);
        ASSERT_EQ(padded.size(), cv::Size(c.new_cols, c.new_rows));
        ASSERT_EQ(padded.type(), image.type());
        const cv::Rect content(0, 0, c.cols, c.rows);
        EXPECT_EQ(cv::norm(padded(content), image, cv::NORM_INF), 0.0);
        // Works on a copy with the content blanked, so whatever is still nonzero must lie in the
        // padding. The reshape to one channel is needed because countNonZero does not accept
        // three.
        cv::Mat rest = padded.clone();
        rest(content).setTo(cv::Scalar::all(0));
        EXPECT_EQ(cv::countNonZero(rest.reshape(1)), 0);
    }
}

// A 64 x 96 image needs no resizing, so map and image pixels coincide. Its 40 x 20 rectangle
// gives a contour rectangle of 39 x 19, grown by d = 741 / 116 * 1.5 = 9.58.
TEST_F(PlaneDetector, NormalizesEachChannelInPlaneOrder) {
    struct Case {
        int channel;
        // In the order red, green, blue. The third case of each channel sets the other two to 255
        // and its own to 0, so a swapped channel would find a box where none is expected.
        cv::Scalar rgb;
        bool found;
    };
    // Thresholds in pixel values: mean + 0.8 * std = 170.4 (R), 162.0 (G), 149.4 (B).
    const std::vector<Case> cases = {
        {0, {171, 0, 0}, true},    {0, {170, 0, 0}, false}, {0, {0, 255, 255}, false},
        {1, {0, 162, 0}, true},    {1, {0, 161, 0}, false}, {1, {255, 0, 255}, false},
        {2, {0, 0, 150}, true},    {2, {0, 0, 149}, false}, {2, {255, 255, 0}, false},
    };
    for (const Case& c : cases) {
        cv::Mat image(64, 96, CV_8UC3, cv::Scalar::all(0));
        // Covers columns 20..59 and rows 16..35. Growing by 9.58 gives 10.42..68.58 and
        // 6.42..44.58, which round to 10..69 and 6..45.
        image(cv::Rect(20, 16, 40, 20)).setTo(c.rgb);
        const std::vector<Box> boxes = (*detectors[c.channel])(image);
        const std::vector<Box> expected = c.found ? std::vector<Box>{block(10, 6, 69, 45)} : std::vector<Box>{};
        EXPECT_EQ(boxes, expected) << "channel " << c.channel << ", colour " << c.rgb;
    }
}

// Binarization is strictly above 0.8: a map of exactly 0.8 is background.
TEST(DetectionBinarization, ThresholdValueIsBackground) {
    cv::Mat image(64, 96, CV_8UC3, cv::Scalar::all(0));
    image(cv::Rect(20, 16, 40, 20)).setTo(cv::Scalar::all(255));
    Detection at(test::model_path("detection_capped_at_0_8.onnx"));
    // A region scoring exactly 0.8 passes the later score rule, so an empty result here can only
    // come from binarization. The second model finds the box in the same image, which rules out
    // the input as the cause.
    EXPECT_TRUE(at(image).empty());
    Detection above(test::model_path("detection_capped_above_0_8.onnx"));
    EXPECT_EQ(above(image), std::vector<Box>{block(10, 6, 69, 45)});
}

TEST_F(PlaneDetector, BoxesComeBackInInputCoordinates) {
    struct Case {
        std::string name;
        // Width first, unlike the row-first cases of the resize test.
        cv::Size size;
        cv::Rect white;
        Box expected;
    };
    const std::vector<Case> cases = {
        // Padded to 32 x 32: contour 0..9, d = 3.375, grown to -3..12 in the map, and scaled with
        // the 10 x 10 input as destination: 12 / 32 * 10 = 3.75 -> 4.
        {"padded_10x10", {10, 10}, {0, 0, 10, 10}, block(0, 0, 4, 4)},
        // 150 x 100 -> 160 x 96: the rectangle covers map columns 32..116 and rows 29..66, d = 19.3,
        // grown to 13..135 and 10..85, then scaled by 150 / 160 and 100 / 96.
        {"not_multiple_of_32", {150, 100}, {30, 30, 80, 40}, block(12, 10, 127, 89)},
        // 2000 x 1000 -> 960 x 480 (ratio 0.48): map columns 192..767 and rows 144..335, d = 108,
        // grown to 84..875 and 36..443, then scaled by 2000 / 960 and 1000 / 480.
        {"scaled_down", {2000, 1000}, {400, 300, 1200, 400}, block(175, 75, 1823, 923)},
    };
    // Rounding happens twice, once on the grown outline in the map and again after scaling. In the
    // second case 135 * 150 / 160 = 126.56 becomes 127 and 85 * 100 / 96 = 88.54 becomes 89.
    for (const Case& c : cases) {
        cv::Mat image(c.size, CV_8UC3, cv::Scalar::all(0));
        image(c.white).setTo(cv::Scalar::all(255));
        const std::vector<Box> boxes = (*detectors[0])(image);
        EXPECT_EQ(boxes, std::vector<Box>{c.expected}) << c.name;
    }
}

TEST_F(PlaneDetector, BlankImageHasNoBoxes) {
    EXPECT_TRUE((*detectors[0])(cv::Mat(100, 120, CV_8UC3, cv::Scalar::all(0))).empty());
    // Smaller than 32 on both sides, so the padded path is covered as well.
    EXPECT_TRUE((*detectors[0])(cv::Mat(5, 5, CV_8UC3, cv::Scalar::all(0))).empty());
}

TEST_F(PlaneDetector, RejectsImagesItCannotRead) {
    const std::vector<cv::Mat> images = {cv::Mat(), cv::Mat(40, 40, CV_8UC1, cv::Scalar(0)),
                                         cv::Mat(40, 40, CV_32FC3, cv::Scalar::all(0))};
    for (const cv::Mat& image : images) {
        // The message is checked along with the type. A cv::Exception is not a runtime_error and
        // would escape, so the detector has to refuse these images before OpenCV fails on them.
        try {
            (*detectors[0])(image);
            ADD_FAILURE() << "no error for type " << image.type();
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(contains(e.what(), "8-bit 3-channel")) << e.what();
        }
    }
}

TEST(DetectionContract, OutputThatIsNotOneMapIsAClearError) {
    struct Case {
        std::string model;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"detection_rank3.onnx", "Detection model output has shape [1, 32, 32]; expected [1, 1, H, W]"},
        {"detection_two_channels.onnx", "Detection model output has shape [1, 2, 32, 32]; expected [1, 1, H, W]"},
        {"detection_batch2.onnx", "Detection model output has shape [2, 1, 32, 32]; expected [1, 1, H, W]"},
        {"detection_no_rows.onnx", "Detection model output has shape [1, 1, 0, 32]; expected [1, 1, H, W]"},
        {"detection_double_output.onnx", "Detection model output is not a float tensor"},
        {"detection_int64_output.onnx", "Detection model output is not a float tensor"},
    };
    const cv::Mat image(32, 32, CV_8UC3, cv::Scalar::all(255));
    for (const Case& c : cases) {
        // Constructed outside the try block: a model with an unusable output still loads, and the
        // error belongs to the call.
        Detection detector(test::model_path(c.model));
        try {
            detector(image);
            ADD_FAILURE() << c.model << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(contains(e.what(), c.message)) << c.model << ": " << e.what();
        }
    }
}

TEST(DetectionContract, OutputNotNamedOutputFailsOnRun) {
    Detection detector(test::model_path("detection_misnamed_output.onnx"));
    EXPECT_THROW(detector(cv::Mat(32, 32, CV_8UC3, cv::Scalar::all(0))), Ort::Exception);
}

TEST(DetectionContract, MissingModelFailsInTheConstructor) {
    EXPECT_THROW(Detection(test::model_path("no_such_detector.onnx")), Ort::Exception);
}

// Both polygons must be convex. The last argument of intersectConvexConvex makes a polygon lying
// wholly inside the other count as overlap. A 110 x 26 box around a 100 x 20 line gives 2000 /
// 2860 = 0.70. The check on the union avoids dividing by zero when both have no area.
double iou(const Polygon& a, const Polygon& b) {
    std::vector<cv::Point2f> overlap;
    const double inter = cv::intersectConvexConvex(a, b, overlap, true);
    const double uni = cv::contourArea(a) + cv::contourArea(b) - inter;
    return uni > 0 ? inter / uni : 0.0;
}

// The weights are built in CI before the tests; without them this must fail, not pass.
TEST(DetectionRealModel, FindsEveryLineOfARenderedPageInReadingOrder) {
    const std::string weights = test::weights_dir();
    ASSERT_FALSE(weights.empty()) << "weights/detection.onnx not found (KAVO_WEIGHTS_DIR); build it with "
                                     "scripts/weights.sh";
    Detection detector(weights + "/detection.onnx");

    const cv::Mat page = cv::imread(test::model_path("detection_page.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(page.empty()) << "detection_page.png missing from the test model folder";
    cv::Mat rgb;
    // imread delivers blue first, but the detector normalizes its channels in red, green, blue
    // order.
    cv::cvtColor(page, rgb, cv::COLOR_BGR2RGB);
    std::ifstream records_file(test::model_path("detection_page.json"));
    const nlohmann::json lines = nlohmann::json::parse(records_file);
    // With no lines the loop below would check nothing and the test could pass on an empty page.
    ASSERT_FALSE(lines.empty());

    std::vector<Polygon> polygons;
    for (const Box& box : detector(rgb)) polygons.emplace_back(box.begin(), box.end());
    // Sorted before matching, because the indices collected below stand for the reading position.
    polygons = sort_polygon(polygons);
    std::cout << "detector returned " << polygons.size() << " boxes for " << lines.size() << " lines\n";
    RecordProperty("boxes", static_cast<int>(polygons.size()));

    // Starts below 0 so that the first line may match box 0.
    long previous = -1;
    for (const auto& line : lines) {
        const auto b = line["box"].get<std::vector<float>>();
        // The record holds left, top, right, bottom; the corners are laid out clockwise from the
        // top left.
        const Polygon truth = {{b[0], b[1]}, {b[2], b[1]}, {b[2], b[3]}, {b[0], b[3]}};
        const std::string text = line["text"].get<std::string>();
        std::vector<long> matches;
        for (size_t i = 0; i < polygons.size(); ++i) {
            const double overlap = iou(polygons[i], truth);
            if (overlap > 0.5) {
                matches.push_back(static_cast<long>(i));
                std::cout << "  \"" << text << "\": box " << i << ", IoU " << overlap << "\n";
            }
        }
        // Zero matches mean a missed line. Two mean overlapping duplicates, since boxes that each
        // cover more than half of the line cannot be disjoint.
        ASSERT_EQ(matches.size(), 1u) << "line \"" << text << "\" is covered by " << matches.size() << " boxes";
        // Strictly greater, so one box cannot serve two lines either.
        EXPECT_GT(matches[0], previous) << "line \"" << text << "\" out of reading order";
        previous = matches[0];
    }
    // Each line has its own box by now, so equal counts mean that no box is left over without a
    // line.
    EXPECT_EQ(polygons.size(), lines.size());
}

}  // namespace
}  // namespace kavo
