/*
 * Turns the detector's probability map into four-cornered text boxes in source-image pixels.
 * boxes_from_bitmap traces the blobs of the thresholded map, drops small or weak ones, grows the
 * rest and scales them to the destination size. filter_polygon then takes those boxes, puts their
 * corners in a fixed order, clips them into the image and drops those that end up too thin. Sizes
 * in the first step are measured in map pixels, those in the second in image pixels.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <clipper2/clipper.h>
#include <opencv2/imgproc.hpp>

#include "kavo/detection.h"

namespace kavo {

namespace {

constexpr double expand_ratio = 1.5;
// Guards the division by the perimeter when a box has collapsed to a point.
constexpr double min_perimeter = 1e-6;

struct AreaPerimeter {
    double area;
    double perimeter;
};

// |Shoelace area| and length of the closed path.
AreaPerimeter area_perimeter(const Clipper2Lib::PathD& path) {
    double twice_area = 0.0;
    double perimeter = 0.0;
    for (size_t i = 0; i < path.size(); ++i) {
        const Clipper2Lib::PointD& a = path[i];
        // The modulo joins the last point back to the first, which closes the path.
        const Clipper2Lib::PointD& b = path[(i + 1) % path.size()];
        // The sign of the sum depends on the winding direction, hence the absolute value in the
        // result. A 4 x 3 rectangle sums to 24 or -24 and gives area 12 and perimeter 14.
        twice_area += a.x * b.y - b.x * a.y;
        perimeter += std::sqrt((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y));
    }
    return {std::abs(twice_area) * 0.5, perimeter};
}

// Maps a map coordinate to the destination size: 50 of 100 onto 640 gives 320. The upper bound is
// dest_size itself, one past the last pixel; clip_points later brings it down to the last pixel.
int scale_coordinate(float value, int source_size, int dest_size) {
    const float scaled = std::roundf(value / static_cast<float>(source_size) * static_cast<float>(dest_size));
    return std::clamp(static_cast<int>(scaled), 0, dest_size);
}

}  // namespace

std::vector<Box> Detection::boxes_from_bitmap(const cv::Mat& pred, const cv::Mat& bitmap, int dest_width,
                                              int dest_height) const {
    std::vector<std::vector<cv::Point>> contours;
    // RETR_LIST gives a flat list with the outlines of holes next to outer ones, and each goes
    // through the same tests. CHAIN_APPROX_SIMPLE keeps only the ends of straight runs, which is
    // enough for a rectangle fit and a polygon fill.
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

    std::vector<Box> boxes;
    for (const std::vector<cv::Point>& contour : contours) {
        const auto [box, side] = get_min_boxes(contour);
        // The cheap size test comes first, so tiny specks never reach the masked mean in
        // box_score.
        if (static_cast<float>(min_box_side) > side) continue;
        if (box_score_threshold > box_score(pred, contour)) continue;

        Clipper2Lib::PathD path;
        for (const cv::Point2f& corner : box) path.emplace_back(corner.x, corner.y);
        // A 100 x 20 box has area 2000 and perimeter 240, so the offset below is 2000 / 240 * 1.5
        // = 12.5 on every side and the box grows to about 125 x 45. Thin boxes thus grow in step
        // with their thickness, not their length.
        const AreaPerimeter measure = area_perimeter(path);
        if (measure.perimeter < min_perimeter) continue;
        // Grows the shrunk text kernel back to the full text area.
        const double distance = measure.area / measure.perimeter * expand_ratio;
        const Clipper2Lib::PathsD expanded =
            Clipper2Lib::InflatePaths({path}, distance, Clipper2Lib::JoinType::Round,
                                      Clipper2Lib::EndType::Polygon, 2.0, 2, 0.0);
        if (expanded.empty()) continue;

        // Round joins leave an outline with curved corners and many points, so a second rectangle
        // fit is needed to get back to four corners.
        std::vector<cv::Point> points;
        points.reserve(expanded.front().size());
        for (const Clipper2Lib::PointD& p : expanded.front()) {
            points.emplace_back(static_cast<int>(std::round(p.x)), static_cast<int>(std::round(p.y)));
        }
        const auto [box2, side2] = get_min_boxes(points);
        // The limit is 2 higher than before growing, as the box has gained width since the first
        // test.
        if (static_cast<float>(min_box_side + 2) > side2) continue;

        Box scaled;
        scaled.reserve(4);
        for (const cv::Point2f& corner : box2) {
            // Each axis has its own factor, because the map and the image need not share an aspect
            // ratio.
            scaled.emplace_back(scale_coordinate(corner.x, bitmap.cols, dest_width),
                                scale_coordinate(corner.y, bitmap.rows, dest_height));
        }
        boxes.push_back(std::move(scaled));
    }
    return boxes;
}

// Fits the smallest rotated rectangle and returns its corners as top-left, top-right,
// bottom-right, bottom-left, plus the shorter side. After the sort by x the first two corners form
// the left side and the last two the right; within each pair the smaller y is the top, since y
// grows downwards.
std::pair<std::vector<cv::Point2f>, float> Detection::get_min_boxes(const std::vector<cv::Point>& points) {
    const cv::RotatedRect rect = cv::minAreaRect(points);
    std::vector<cv::Point2f> corners(4);
    rect.points(corners.data());

    // Stable by x: a corner moves ahead only past corners with a strictly larger x.
    for (size_t i = 1; i < corners.size(); ++i) {
        for (size_t j = i; j > 0 && corners[j].x < corners[j - 1].x; --j) {
            std::swap(corners[j], corners[j - 1]);
        }
    }
    const bool left_ordered = corners[1].y > corners[0].y;
    const cv::Point2f top_left = left_ordered ? corners[0] : corners[1];
    const cv::Point2f bottom_left = left_ordered ? corners[1] : corners[0];
    const bool right_ordered = corners[3].y > corners[2].y;
    const cv::Point2f top_right = right_ordered ? corners[2] : corners[3];
    const cv::Point2f bottom_right = right_ordered ? corners[3] : corners[2];

    return {{top_left, top_right, bottom_right, bottom_left}, std::min(rect.size.width, rect.size.height)};
}

// Mean probability inside the contour, used as the confidence of a blob. Returns 0 for empty input
// and for a contour that spans a single column or row, so such a blob fails any positive
// threshold.
float Detection::box_score(const cv::Mat& pred, const std::vector<cv::Point>& points) {
    if (points.empty() || pred.empty()) return 0.0f;
    const int w = pred.cols;
    const int h = pred.rows;
    // The ranges start inverted, so the first point sets both ends.
    int xmin = w - 1, xmax = 0, ymin = h - 1, ymax = 0;
    for (const cv::Point& p : points) {
        const int x = std::clamp(p.x, 0, w - 1);
        const int y = std::clamp(p.y, 0, h - 1);
        xmin = std::min(xmin, x);
        xmax = std::max(xmax, x);
        ymin = std::min(ymin, y);
        ymax = std::max(ymax, y);
    }
    if (xmin >= xmax || ymin >= ymax) return 0.0f;

    // Mask and mean cover the polygon's bounding rectangle only.
    const cv::Rect bounds(xmin, ymin, xmax - xmin + 1, ymax - ymin + 1);
    cv::Mat mask = cv::Mat::zeros(bounds.height, bounds.width, CV_8UC1);
    const std::vector<std::vector<cv::Point>> polygon{points};
    // The offset moves the contour from map coordinates into those of the small mask, whose origin
    // is (xmin, ymin).
    cv::fillPoly(mask, polygon, cv::Scalar(1), cv::LINE_8, 0, cv::Point(-xmin, -ymin));
    return static_cast<float>(cv::mean(pred(bounds), mask)[0]);
}

std::vector<Box> Detection::filter_polygon(const std::vector<Box>& boxes, int height, int width) const {
    std::vector<Box> kept;
    for (const Box& box : boxes) {
        const std::vector<cv::Point2f> ordered = clockwise_order(std::vector<cv::Point2f>(box.begin(), box.end()));
        Box clipped = clip_points(truncated_points(ordered), height, width);

        // Distance from corner 0, cut to an integer: to corner 1 it is the top side, to corner 3
        // the left one. This relies on the order set by clockwise_order.
        const auto side = [&clipped](size_t to) {
            const double dx = clipped[to].x - clipped[0].x;
            const double dy = clipped[to].y - clipped[0].y;
            return static_cast<int>(std::sqrt(dx * dx + dy * dy));
        };
        // With the cut and the inclusive test, a side must reach min_box_side + 1 to stay: for a
        // limit of 3, 3.9 is dropped and 4.0 kept.
        if (side(1) <= min_box_side || side(3) <= min_box_side) continue;
        kept.push_back(std::move(clipped));
    }
    return kept;
}

// Finds corners by sums and differences. For (0,0), (10,0), (10,5), (0,5) the sums x + y are 0,
// 10, 15, 5, which picks the top-left and bottom-right. Of the two left, x - y is 10 and -5, and
// the larger is the top-right. On equal sums the earlier point wins.
std::vector<cv::Point2f> Detection::clockwise_order(const std::vector<cv::Point2f>& points) {
    if (points.size() < 4) {
        throw std::runtime_error("A box needs four corners, got " + std::to_string(points.size()));
    }
    size_t top_left = 0;
    size_t bottom_right = 0;
    float min_sum = points[0].x + points[0].y;
    float max_sum = min_sum;
    for (size_t i = 1; i < points.size(); ++i) {
        const float sum = points[i].x + points[i].y;
        if (sum < min_sum) {
            min_sum = sum;
            top_left = i;
        }
        if (sum > max_sum) {
            max_sum = sum;
            bottom_right = i;
        }
    }
    std::vector<cv::Point2f> rest;
    for (size_t i = 0; i < points.size(); ++i) {
        if (i != top_left && i != bottom_right) rest.push_back(points[i]);
    }
    const bool first_is_right = rest[0].x - rest[0].y > rest[1].x - rest[1].y;
    const cv::Point2f& top_right = first_is_right ? rest[0] : rest[1];
    const cv::Point2f& bottom_left = first_is_right ? rest[1] : rest[0];
    return {points[top_left], top_right, points[bottom_right], bottom_left};
}

// Limits points to valid pixel indexes, 0 to width - 1 and 0 to height - 1.
std::vector<cv::Point> Detection::clip_points(std::vector<cv::Point> points, int height, int width) {
    for (cv::Point& p : points) {
        p.x = std::min(std::max(p.x, 0), width - 1);
        p.y = std::min(std::max(p.y, 0), height - 1);
    }
    return points;
}

}  // namespace kavo
