#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace kavo {

// Integer corners of one detected region: top-left, top-right, bottom-right, bottom-left.
using Box = std::vector<cv::Point>;

// The same corners in single precision, as reading order and cropping take them.
using Polygon = std::vector<cv::Point2f>;

}  // namespace kavo
