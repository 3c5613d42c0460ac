#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace kavo {

// Integer corners of one detected region: top-left, top-right, bottom-right, bottom-left.
using Box = std::vector<cv::Point>;

// The same corners in single precision, as reading order and cropping take them.
using Polygon = std::vector<cv::Point2f>;

// Corners truncated toward zero: the points of a result record and of its drawing.
inline Box truncated_points(const Polygon& polygon) {
    Box points;
    points.reserve(polygon.size());
    for (const cv::Point2f& p : polygon) {
        points.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    }
    return points;
}

}  // namespace kavo
