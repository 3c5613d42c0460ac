/*
 * Puts detected regions into reading order and cuts each one out of the page as a straight
 * rectangle. Sorting looks only at the first point of a region, and cropping takes the first four
 * points as corners, so both rely on the corner order starting at the top left.
 */
#include "kavo/reading_order.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace kavo {

namespace {

// Regions whose first points are closer than this in y share a line.
constexpr float line_tolerance = 10.0f;

float side_length(const cv::Point2f& a, const cv::Point2f& b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
}

}  // namespace

std::vector<Polygon> sort_polygon(std::vector<Polygon> polygons) {
    // Checked up front because the comparisons below read point 0 of each polygon.
    for (size_t i = 0; i < polygons.size(); ++i) {
        if (polygons[i].empty()) {
            throw std::runtime_error("sort_polygon: polygon " + std::to_string(i) + " has no points");
        }
    }
    std::sort(polygons.begin(), polygons.end(),
              [](const Polygon& a, const Polygon& b) { return a[0].y < b[0].y; });
    // One backward pass per position: left to right within a line.
    for (size_t i = 0; i + 1 < polygons.size(); ++i) {
        // Starts at j = i and walks to the front, stopping at the first pair already in order.
        // First points (200, 100) and (50, 104) are 4 apart in y, so they swap; (50, 112) would be
        // 12 apart and stay behind.
        for (size_t j = i + 1; j-- > 0;) {
            const cv::Point2f& upper = polygons[j][0];
            const cv::Point2f& lower = polygons[j + 1][0];
            if (std::abs(lower.y - upper.y) < line_tolerance && upper.x > lower.x) {
                std::swap(polygons[j], polygons[j + 1]);
            } else {
                break;
            }
        }
    }
    return polygons;
}

cv::Mat crop_image(const cv::Mat& image, const Polygon& points) {
    if (points.size() < 4) {
        throw std::runtime_error("crop_image needs four corners, got " + std::to_string(points.size()));
    }
    const cv::Point2f source[4] = {points[0], points[1], points[2], points[3]};
    // Opposite sides of a skewed box differ in length; taking the longer one avoids squeezing the
    // text.
    const float width_f = std::max(side_length(source[0], source[1]), side_length(source[2], source[3]));
    const float height_f = std::max(side_length(source[1], source[2]), side_length(source[0], source[3]));
    // Fractions are cut off, and a collapsed side still gives 1 pixel, so the output size is never
    // zero.
    const int width = std::max(static_cast<int>(width_f), 1);
    const int height = std::max(static_cast<int>(height_f), 1);

    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // Same corner order as source; a different order would mirror or turn the crop.
    const cv::Point2f target[4] = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
    const cv::Mat transform = cv::getPerspectiveTransform(source, target);

    cv::Mat crop;
    // Pixels that fall outside the image repeat its border, so no black edge appears next to the
    // text.
    cv::warpPerspective(image, crop, transform, cv::Size(width, height), cv::INTER_CUBIC, cv::BORDER_REPLICATE,
                        cv::Scalar(0));
    // Tall crops are vertical text: lay them on their side.
    if (crop.rows > 0 && crop.cols > 0 &&
        static_cast<float>(crop.rows) / static_cast<float>(crop.cols) >= 1.5f) {
        // A crop 20 wide and 60 tall has ratio 3 and leaves as 60 x 20, its former top now at the
        // left end. A ratio of exactly 1.5 turns too.
        cv::Mat turned;
        cv::rotate(crop, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
        return turned;
    }
    return crop;
}

}  // namespace kavo
