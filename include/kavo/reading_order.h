#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "kavo/polygon.h"

namespace kavo {

// Top to bottom, then left to right within a line (first points less than 10 px apart in y).
std::vector<Polygon> sort_polygon(std::vector<Polygon> polygons);

// Upright crop of the quadrilateral `points` (top-left, top-right, bottom-right,
// bottom-left); crops at least 1.5 times taller than wide are turned on their side.
cv::Mat crop_image(const cv::Mat& image, const Polygon& points);

}  // namespace kavo
