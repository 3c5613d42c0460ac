#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kavo {

// One recognized text region.
struct OcrResult {
    std::string text;             // UTF-8, empty when nothing was read
    float confidence = 0.0f;      // 0 when nothing was read
    std::vector<cv::Point> box;   // top-left, top-right, bottom-right, bottom-left
};

}  // namespace kavo
