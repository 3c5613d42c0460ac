#pragma once

// Input preparation shared by the line models (orientation classifier and English
// recognizer): 48-pixel-high crops, normalised, channel-first, padded on the right.

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace kavo::line_input {

constexpr int height = 48;
constexpr int channels = 3;
constexpr size_t batch_size = 6;

// Width over height; 0 for a crop without pixels, so that it sorts (and then fails
// in the resize) like any other instead of poisoning the sort with NaN or infinity.
float aspect_ratio(const cv::Mat& img);

// Each crop's ratio, and the crop indices sorted by it (not stable).
struct RatioOrder {
    std::vector<float> ratios;
    std::vector<size_t> order;
};
RatioOrder sort_by_ratio(const std::vector<cv::Mat>& crops);

// Width of an English recognizer batch whose widest crop has `max_ratio`: 320 for
// a model of fixed width, else that ratio (at least 20/3) times 48.
int recognition_batch_width(bool dynamic_width, float max_ratio);

// Floats of one crop's input: channels x height x width.
constexpr size_t input_size(int width) { return static_cast<size_t>(channels) * height * static_cast<size_t>(width); }

// Scales `img` to 48 rows and min(ceil(ratio x 48), width) columns, normalises it and
// writes its planes into `out`, which holds input_size(width) zeros. `model` names
// the caller in errors.
void write(const cv::Mat& img, int width, float* out, const char* model);

}  // namespace kavo::line_input
