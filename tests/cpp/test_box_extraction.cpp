// Box extraction on hand-made probability maps and bitmaps.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "kavo/detection.h"
#include "test_support.h"

namespace kavo {
namespace {

// boxes_from_bitmap and filter_polygon read the detector's settings, so they need an instance.
class BoxExtraction : public ::testing::Test {
protected:
    static void SetUpTestSuite() { detector = std::make_unique<Detection>(test::model_path("detection_plane0.onnx")); }
    static void TearDownTestSuite() { detector.reset(); }
    static std::unique_ptr<Detection> detector;
};
std::unique_ptr<Detection> BoxExtraction::detector;

std::vector<cv::Point> block(int x0, int y0, int x1, int y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

struct Region {
    std::vector<cv::Point> polygon;  // filled inclusively, in map pixels
    float probability;
};

struct BitmapCase {
    std::string name;
    std::vector<Region> regions;
    int dest_width;
    int dest_height;
    std::vector<Box> expected;  // in contour order; empty = nothing survives
};

void PrintTo(const BitmapCase& c, std::ostream* os) { *os << c.name; }

class BoxesFromBitmap : public BoxExtraction, public ::testing::WithParamInterface<BitmapCase> {};

// Map and bitmap are painted together; the bitmap is 255 wherever a region is, whatever
// its probability, so the score rule is seen apart from binarization.
TEST_P(BoxesFromBitmap, KeepsExpandsAndScalesRegions) {
    const BitmapCase& c = GetParam();
    cv::Mat pred = cv::Mat::zeros(32, 32, CV_32F);
    cv::Mat bitmap = cv::Mat::zeros(32, 32, CV_8U);
    for (const Region& r : c.regions) {
        cv::fillPoly(pred, std::vector<std::vector<cv::Point>>{r.polygon}, cv::Scalar(r.probability));
        cv::fillPoly(bitmap, std::vector<std::vector<cv::Point>>{r.polygon}, cv::Scalar(255));
    }
    EXPECT_EQ(detector->boxes_from_bitmap(pred, bitmap, c.dest_width, c.dest_height), c.expected);
}

// Expansion distance d = area / perimeter * 1.5 of the contour's rectangle; the grown
// outline's corners round half away from zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoxesFromBitmap,
    ::testing::Values(
        // 4 x 20 pixels: rectangle 3 x 19, side exactly 3 passes; d = 57 / 44 * 1.5 = 1.94.
        BitmapCase{"side_3_0_kept", {{block(10, 5, 13, 24), 1.0f}}, 32, 32, {block(8, 3, 15, 26)}},
        // A 3-row band with one step: its rectangle is 2.95 thick, dropped before scoring.
        BitmapCase{"side_2_95_dropped", {{{{4, 10}, {28, 11}, {28, 13}, {4, 12}}, 1.0f}}, 32, 32, {}},
        // 10 x 10 block of exactly 0.8: the score equals the threshold and passes; d = 81 / 36 * 1.5.
        BitmapCase{"mean_exactly_0_8_kept", {{block(10, 10, 19, 19), 0.8f}}, 32, 32, {block(7, 7, 22, 22)}},
        BitmapCase{"mean_below_0_8_dropped", {{block(10, 10, 19, 19), 0.7999f}}, 32, 32, {}},
        // 4 x 4 pixels, rectangle 3 x 3: d = 1.125 grows it to exactly 5, the second side check passes.
        BitmapCase{"grown_side_exactly_5_kept", {{block(10, 10, 13, 13), 1.0f}}, 32, 32, {block(9, 9, 14, 14)}},
        // Each contour is scored on its own: the weak one beside a strong one is dropped.
        // d = 3.375 takes the strong one to -1 .. 14, clamped at 0.
        BitmapCase{"scored_per_region",
                   {{block(2, 2, 11, 11), 1.0f}, {block(18, 18, 27, 27), 0.5f}},
                   32, 32, {block(0, 0, 14, 14)}},
        // 8 x 8 in the bottom-right corner, d = 2.625: 21 .. 34 in the map, scaled by 2 (x) and
        // 1.5 (y) to 42 .. 68 and 32 .. 51, clamped to the destination size itself.
        BitmapCase{"clamped_to_dest_size", {{block(24, 24, 31, 31), 1.0f}}, 64, 48, {block(42, 32, 64, 48)}},
        // Same block in the top-left corner: -3 .. 10 scaled to -6 .. 20 and -5 .. 15.
        BitmapCase{"clamped_to_zero", {{block(0, 0, 7, 7), 1.0f}}, 64, 48, {block(0, 0, 20, 15)}}),
    [](const auto& info) { return info.param.name; });

// Every contour counts, also one inside another's hole (text in a frame).
TEST_F(BoxExtraction, RegionInsideAHoleIsFound) {
    cv::Mat pred = cv::Mat::zeros(32, 32, CV_32F);
    cv::rectangle(pred, cv::Rect(2, 2, 28, 28), cv::Scalar(1.0), cv::FILLED);
    cv::rectangle(pred, cv::Rect(5, 5, 22, 22), cv::Scalar(0.0), cv::FILLED);
    cv::rectangle(pred, cv::Rect(12, 12, 8, 8), cv::Scalar(1.0), cv::FILLED);
    cv::Mat bitmap;
    pred.convertTo(bitmap, CV_8U, 255.0);
    // The frame's outline and its hole's outline are filled whole, so both score under 0.5 and
    // are dropped; the block inside the hole is a contour of its own and is kept (d = 2.6).
    EXPECT_EQ(detector->boxes_from_bitmap(pred, bitmap, 32, 32), std::vector<Box>{block(9, 9, 22, 22)});
}

TEST(GetMinBoxes, ShorterSideOfTheRectangle) {
    struct Case {
        std::vector<cv::Point> points;
        float side;
    };
    const std::vector<Case> cases = {
        {block(10, 5, 13, 24), 3.0f},
        {block(0, 0, 19, 7), 7.0f},
        {{{5, 5}}, 0.0f},
        {{{0, 0}, {10, 0}}, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(Detection::get_min_boxes(c.points).second, c.side) << testing::PrintToString(c.points);
    }
}

// The slanted band of the dropping case above: its rectangle is just under 3 thick.
TEST(GetMinBoxes, SlantedBandIsUnderThreeThick) {
    cv::Mat bitmap = cv::Mat::zeros(32, 32, CV_8U);
    cv::fillPoly(bitmap, std::vector<std::vector<cv::Point>>{{{4, 10}, {28, 11}, {28, 13}, {4, 12}}}, cv::Scalar(255));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    ASSERT_EQ(contours.size(), 1u);
    const float side = Detection::get_min_boxes(contours[0]).second;
    EXPECT_GT(side, 2.9f);
    EXPECT_LT(side, 3.0f);
}

TEST(GetMinBoxes, CornersStartTopLeftAndGoClockwise) {
    const std::vector<std::vector<cv::Point>> inputs = {
        block(3, 4, 20, 9),
        {{20, 9}, {3, 4}, {3, 9}, {20, 4}, {10, 6}},
    };
    for (const auto& points : inputs) {
        const std::vector<cv::Point2f> box = Detection::get_min_boxes(points).first;
        const std::vector<cv::Point2f> expected = {{3, 4}, {20, 4}, {20, 9}, {3, 9}};
        EXPECT_EQ(box, expected) << testing::PrintToString(points);
    }
}

TEST(GetMinBoxes, RotatedRectangleCorners) {
    struct Case {
        std::vector<cv::Point> points;
        std::vector<cv::Point2f> expected;
    };
    const std::vector<Case> cases = {
        // Left pair (0,2),(1,5): the upper is first. Right pair (6,0),(7,3) likewise.
        {{{0, 2}, {6, 0}, {7, 3}, {1, 5}}, {{0, 2}, {6, 0}, {7, 3}, {1, 5}}},
        // Tilted the other way: the second of each x-sorted pair is the upper one.
        {{{0, 3}, {1, 0}, {7, 2}, {6, 5}}, {{1, 0}, {7, 2}, {6, 5}, {0, 3}}},
    };
    for (const Case& c : cases) {
        const auto [box, side] = Detection::get_min_boxes(c.points);
        ASSERT_EQ(box.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(box[i].x, c.expected[i].x, 1e-4) << testing::PrintToString(c.points) << " corner " << i;
            EXPECT_NEAR(box[i].y, c.expected[i].y, 1e-4) << testing::PrintToString(c.points) << " corner " << i;
        }
        EXPECT_NEAR(side, std::sqrt(10.0f), 1e-4);
    }
}

TEST(BoxScore, MeanInsideThePolygonOnly) {
    // pred(y, x) = x / 10, so a mean is the mean column / 10 of the covered pixels.
    cv::Mat pred(20, 20, CV_32F);
    for (int y = 0; y < pred.rows; ++y) {
        for (int x = 0; x < pred.cols; ++x) pred.at<float>(y, x) = static_cast<float>(x) / 10.0f;
    }
    struct Case {
        std::string name;
        std::vector<cv::Point> points;
        float expected;
    };
    const std::vector<Case> cases = {
        {"rectangle", block(2, 1, 6, 3), 0.4f},
        // Row y of the triangle covers columns 0..y: 15 pixels whose columns add up to 20.
        {"triangle", {{0, 0}, {4, 4}, {0, 4}}, 20.0f / 15.0f / 10.0f},
        // Partly outside: the box is clamped to the map, the filled polygon clipped with it.
        {"partly_outside", block(-5, -5, 3, 3), 0.15f},
        {"one_row", {{2, 5}, {8, 5}, {5, 5}}, 0.0f},
        {"one_column", {{7, 1}, {7, 9}}, 0.0f},
        {"outside_left", {{-5, 3}, {-2, 9}, {-4, 6}}, 0.0f},
        {"single_point", {{4, 4}}, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(Detection::box_score(pred, c.points), c.expected, 1e-6f) << c.name;
    }
}

TEST(BoxScore, OneRowOrColumnOfHighProbabilityScoresZero) {
    const cv::Mat pred(16, 16, CV_32F, cv::Scalar(1.0f));
    EXPECT_EQ(Detection::box_score(pred, {{2, 5}, {8, 5}}), 0.0f);
    EXPECT_EQ(Detection::box_score(pred, {{7, 1}, {7, 9}}), 0.0f);
    EXPECT_EQ(Detection::box_score(pred, block(2, 2, 8, 8)), 1.0f);
}

struct FilterCase {
    std::string name;
    Box box;
    int height;
    int width;
    std::vector<Box> expected;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterPolygon : public BoxExtraction, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterPolygon, OrdersClipsAndDropsThinBoxes) {
    const FilterCase& c = GetParam();
    EXPECT_EQ(detector->filter_polygon({c.box}, c.height, c.width), c.expected);
}

// Edge lengths are truncated before the test "> 3", so anything under 4 pixels goes.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterPolygon,
    ::testing::Values(
        FilterCase{"top_edge_4_kept", block(0, 0, 4, 10), 20, 20, {block(0, 0, 4, 10)}},
        FilterCase{"top_edge_3_dropped", block(0, 0, 3, 10), 20, 20, {}},
        // sqrt(13) = 3.6 would round to 4; truncation drops it.
        FilterCase{"top_edge_3_6_dropped", {{0, 0}, {3, 2}, {3, 12}, {0, 10}}, 20, 20, {}},
        FilterCase{"top_edge_4_1_kept", {{0, 0}, {4, 1}, {4, 11}, {0, 10}}, 20, 20, {{{0, 0}, {4, 1}, {4, 11}, {0, 10}}}},
        FilterCase{"left_edge_4_kept", block(0, 0, 10, 4), 20, 20, {block(0, 0, 10, 4)}},
        FilterCase{"left_edge_3_dropped", block(0, 0, 10, 3), 20, 20, {}},
        // A corner on the destination size itself is pulled to the last row and column.
        FilterCase{"corner_on_size_clamped", block(0, 0, 64, 48), 48, 64, {block(0, 0, 63, 47)}},
        FilterCase{"negative_corners_clamped", block(-5, -5, 10, 10), 20, 20, {block(0, 0, 10, 10)}},
        // 60 .. 70 clipped to 60 .. 63 leaves a 3-pixel top edge.
        FilterCase{"thin_after_clipping_dropped", block(60, 0, 70, 10), 20, 64, {}},
        FilterCase{"reordered_clockwise", {{10, 10}, {0, 0}, {0, 10}, {10, 0}}, 20, 20, {block(0, 0, 10, 10)}}),
    [](const auto& info) { return info.param.name; });

TEST_F(BoxExtraction, FilterPolygonKeepsBoxOrder) {
    const std::vector<Box> boxes = {block(0, 0, 10, 10), block(0, 0, 2, 2), block(5, 5, 15, 15)};
    EXPECT_EQ(detector->filter_polygon(boxes, 20, 20), (std::vector<Box>{block(0, 0, 10, 10), block(5, 5, 15, 15)}));
}

TEST(ClockwiseOrder, SquareInEveryOrder) {
    std::vector<cv::Point2f> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    const std::vector<cv::Point2f> expected = square;
    std::vector<int> order = {0, 1, 2, 3};
    int permutations = 0;
    do {
        std::vector<cv::Point2f> shuffled;
        for (int i : order) shuffled.push_back(square[static_cast<size_t>(i)]);
        EXPECT_EQ(Detection::clockwise_order(shuffled), expected) << testing::PrintToString(order);
        ++permutations;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(permutations, 24);
}

TEST(ClockwiseOrder, Ties) {
    struct Case {
        std::string name;
        std::vector<cv::Point2f> points;
        std::vector<cv::Point2f> expected;
    };
    const std::vector<Case> cases = {
        // All sums 4: the first point is both top-left and bottom-right; of the other three,
        // (1,3) and (2,2) decide and (3,1) is not used. x - y: -2 < 0, so (2,2) is top-right.
        {"equal_sums", {{0, 4}, {1, 3}, {2, 2}, {3, 1}}, {{0, 4}, {2, 2}, {0, 4}, {1, 3}}},
        // Equal x - y of the remaining two: the second becomes top-right.
        {"equal_differences", {{0, 0}, {5, 5}, {2, 2}, {10, 10}}, {{0, 0}, {2, 2}, {10, 10}, {5, 5}}},
        // Equal smallest sums: the first one found stays top-left.
        {"equal_smallest_sums", {{4, 0}, {0, 4}, {9, 9}, {9, 0}}, {{4, 0}, {9, 0}, {9, 9}, {0, 4}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Detection::clockwise_order(c.points), c.expected) << c.name;
    }
}

TEST(ClockwiseOrder, FewerThanFourPointsIsAnError) {
    EXPECT_THROW(Detection::clockwise_order({{0, 0}, {1, 1}, {2, 2}}), std::runtime_error);
}

TEST(ClipPoints, ClampsIntoTheImage) {
    const std::vector<cv::Point> points = {{-3, 5}, {12, -1}, {10, 20}, {4, 19}, {9, 0}};
    const std::vector<cv::Point> expected = {{0, 5}, {9, 0}, {9, 19}, {4, 19}, {9, 0}};
    EXPECT_EQ(Detection::clip_points(points, 20, 10), expected);
}

}  // namespace
}  // namespace kavo
