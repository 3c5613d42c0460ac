// Reading order of detected regions and upright crops.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "kavo/reading_order.h"

namespace kavo {
namespace {

// A polygon whose first point is (x, y); its last point carries `tag` so the order can be read back.
Polygon tagged(float x, float y, float tag) { return {{x, y}, {x + 20, y}, {x + 20, y + 10}, {tag, -1}}; }

std::vector<float> tags(const std::vector<Polygon>& polygons) {
    std::vector<float> out;
    for (const Polygon& p : polygons) out.push_back(p[3].x);
    return out;
}

TEST(SortPolygon, TopToBottomThenLeftToRightWithinALine) {
    struct Case {
        std::string name;
        std::vector<Polygon> input;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"single", {tagged(5, 5, 1)}, {1}},
        {"same_line_swapped", {tagged(300, 100, 1), tagged(50, 105, 2)}, {2, 1}},
        {"same_line_given_in_reverse", {tagged(50, 105, 2), tagged(300, 100, 1)}, {2, 1}},
        // A y difference of exactly 10 starts a new line.
        {"ten_apart_not_swapped", {tagged(300, 100, 1), tagged(50, 110, 2)}, {1, 2}},
        {"equal_y_by_x", {tagged(300, 100, 1), tagged(50, 100, 2)}, {2, 1}},
        {"two_lines",
         {tagged(400, 52, 5), tagged(10, 8, 1), tagged(200, 50, 4), tagged(300, 5, 3), tagged(150, 0, 2),
          tagged(20, 55, 6)},
         {1, 2, 3, 6, 4, 5}},
        // One backward pass per position: C moves past B (7 apart) but stops at A (12 apart),
        // although A is further right.
        {"single_pass_stops_at_first_gap", {tagged(300, 100, 1), tagged(200, 105, 2), tagged(50, 112, 3)},
         {2, 1, 3}},
    };
    for (const Case& c : cases) {
        const std::vector<Polygon> sorted = sort_polygon(c.input);
        EXPECT_EQ(tags(sorted), c.expected) << c.name;
        for (const Polygon& p : sorted) {
            EXPECT_EQ(p, tagged(p[0].x, p[0].y, p[3].x)) << c.name << ": polygons are not changed";
        }
    }
}

TEST(SortPolygon, EmptyPolygonIsAnError) {
    EXPECT_THROW(sort_polygon({tagged(0, 0, 1), Polygon{}}), std::runtime_error);
}

Polygon rectangle(float x, float y, float w, float h) { return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}; }

TEST(CropImage, SizeAndTurn) {
    const cv::Mat image(200, 200, CV_8UC3, cv::Scalar(10, 20, 30));
    struct Case {
        std::string name;
        Polygon points;
        int cols;
        int rows;
    };
    const std::vector<Case> cases = {
        {"wide", rectangle(10, 10, 100, 20), 100, 20},
        // 30 / 20 = 1.5 exactly: turned on its side.
        {"ratio_1_5_turned", rectangle(10, 10, 20, 30), 30, 20},
        {"ratio_1_45_upright", rectangle(10, 10, 20, 29), 20, 29},
        {"coincident_points", {{50, 50}, {50, 50}, {50, 50}, {50, 50}}, 1, 1},
        // The longer of the opposite sides wins, truncated: top 40, bottom 35.1, right 12.5, left 11.2.
        {"trapezoid", {{0, 0}, {40, 0}, {40, 12.5f}, {5, 10}}, 40, 12},
        // Bottom 40.05 longer than top 30, right 15.6 longer than left 10.
        {"bottom_and_right_longer", {{0, 0}, {30, 0}, {40, 12}, {0, 10}}, 40, 15},
        // Sides of sqrt(2) * 20 = 28.28 and sqrt(2) * 10 = 14.14.
        {"rotated", {{20, 0}, {40, 20}, {30, 30}, {10, 10}}, 28, 14},
    };
    for (const Case& c : cases) {
        const cv::Mat crop = crop_image(image, c.points);
        EXPECT_EQ(crop.cols, c.cols) << c.name;
        EXPECT_EQ(crop.rows, c.rows) << c.name;
        EXPECT_EQ(crop.type(), image.type()) << c.name;
    }
}

cv::Mat noise_image(int rows, int cols, int type) {
    cv::Mat image(rows, cols, type);
    cv::RNG rng(7);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

TEST(CropImage, AxisAlignedCropCopiesTheRegion) {
    for (int type : {CV_8UC3, CV_8UC1}) {
        const cv::Mat image = noise_image(60, 80, type);
        const cv::Mat crop = crop_image(image, rectangle(12, 7, 50, 20));
        ASSERT_EQ(crop.size(), cv::Size(50, 20));
        EXPECT_EQ(cv::norm(crop, image(cv::Rect(12, 7, 50, 20)), cv::NORM_INF), 0.0) << "type " << type;
    }
}

TEST(CropImage, TallCropTurnsCounterClockwise) {
    const cv::Mat image = noise_image(80, 60, CV_8UC3);
    const cv::Rect region(5, 10, 20, 40);
    const cv::Mat crop = crop_image(image, rectangle(5, 10, 20, 40));
    ASSERT_EQ(crop.size(), cv::Size(40, 20));
    // Counter-clockwise: the region's right column becomes the crop's top row, read top to bottom
    // as left to right; its left column becomes the bottom row.
    const cv::Mat source = image(region);
    EXPECT_EQ(cv::norm(crop.row(0), source.col(19).t(), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(crop.row(19), source.col(0).t(), cv::NORM_INF), 0.0);
}

TEST(CropImage, OutsideTheImageRepeatsTheBorder) {
    cv::Mat image(10, 10, CV_8UC1, cv::Scalar(0));
    image.col(9).setTo(200);
    // The crop reaches 10 columns past the right edge, which repeat the last column.
    const cv::Mat crop = crop_image(image, rectangle(5, 0, 15, 10));
    ASSERT_EQ(crop.size(), cv::Size(15, 10));
    EXPECT_EQ(cv::countNonZero(crop.colRange(5, 15) != 200), 0);
    EXPECT_EQ(cv::countNonZero(crop.colRange(0, 4)), 0);
}

// Half a pixel off the grid, bicubic weights over- and undershoot at a step (bilinear would not):
// 100 * 1.09375 - 200 * 0.09375 = 90.6 before it and 209.4 after it.
TEST(CropImage, InterpolatesBicubically) {
    cv::Mat image(10, 40, CV_8UC1, cv::Scalar(100));
    image.colRange(20, 40).setTo(200);
    const cv::Mat crop = crop_image(image, rectangle(0.5f, 0, 30, 5));
    ASSERT_EQ(crop.size(), cv::Size(30, 5));
    EXPECT_NEAR(crop.at<uchar>(2, 18), 91, 1);
    EXPECT_NEAR(crop.at<uchar>(2, 19), 150, 1);
    EXPECT_NEAR(crop.at<uchar>(2, 20), 209, 1);
}

TEST(CropImage, FewerThanFourPointsIsAnError) {
    const cv::Mat image(10, 10, CV_8UC3, cv::Scalar(0));
    EXPECT_THROW(crop_image(image, {{0, 0}, {5, 0}, {5, 5}}), std::runtime_error);
}

}  // namespace
}  // namespace kavo
