/*
 * Prepares crops for the line models and decides how wide each batch must be. sort_by_ratio groups
 * crops of similar shape, recognition_batch_width turns the widest ratio of a group into a pixel
 * width, and write scales and normalises one crop into its slot of the batch buffer. Both width
 * calculations rest on aspect_ratio and the shared height of 48.
 */
#include "line_input.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

namespace kavo::line_input {

float aspect_ratio(const cv::Mat& img) {
    const float ratio = static_cast<float>(img.cols) / static_cast<float>(img.rows);
    return std::isfinite(ratio) ? ratio : 0.0f;
}

RatioOrder sort_by_ratio(const std::vector<cv::Mat>& crops) {
    RatioOrder sorted;
    sorted.ratios.reserve(crops.size());
    for (const cv::Mat& crop : crops) {
        sorted.ratios.push_back(aspect_ratio(crop));
    }
    sorted.order.resize(crops.size());
    std::iota(sorted.order.begin(), sorted.order.end(), size_t{0});
    const std::vector<float>& ratios = sorted.ratios;
    std::sort(sorted.order.begin(), sorted.order.end(), [&ratios](size_t a, size_t b) { return ratios[a] < ratios[b]; });
    return sorted;
}

int recognition_batch_width(bool dynamic_width, float max_ratio) {
    constexpr int fixed_width = 320;
    constexpr float least_dynamic_ratio = 6.6666665f;  // 48 x this is exactly 320.0f
    if (!dynamic_width) {
        return fixed_width;
    }
    const float scaled = std::max(max_ratio, least_dynamic_ratio) * static_cast<float>(height);
    // The negated test refuses NaN as well as large values; converting a float outside the int
    // range would be undefined.
    if (!(scaled < static_cast<float>(INT_MAX))) {
        throw std::runtime_error("RecognitionEn crop too wide for its height (ratio " + std::to_string(max_ratio) +
                                 ")");
    }
    return static_cast<int>(scaled);
}

void write(const cv::Mat& img, int width, float* out, const char* model) {
    // An empty image skips this type check and is left for cv::resize to reject.
    if (!img.empty() && (img.dims != 2 || img.type() != CV_8UC3)) {
        throw std::runtime_error(std::string(model) + " expects 8-bit 3-channel crops, got OpenCV type " +
                                 std::to_string(img.type()) + " with " + std::to_string(img.channels()) +
                                 " channels");
    }
    // A 100 x 40 crop gives 2.5 x 48 = 120 columns; a 10 x 64 one gives 7.5, rounded up to 8. The
    // limits are compared as floats, so only a value below width is converted to int.
    const float target = std::ceil(aspect_ratio(img) * static_cast<float>(height));
    int w = 1;
    if (target >= static_cast<float>(width)) {
        w = width;
    } else if (target >= 1.0f) {
        w = static_cast<int>(target);
    }

    cv::Mat resized;
    cv::resize(img, resized, cv::Size(w, height), 0, 0, cv::INTER_LINEAR);
    cv::Mat normalised;
    resized.convertTo(normalised, CV_32FC3, 1.0 / 255.0);
    // Only channel 0 is shifted; the models were trained that way.
    normalised -= cv::Scalar(0.5, 0, 0, 0);
    // Channel 0 ends in -1..1, the other two in 0..2.
    normalised /= 0.5;

    // Views onto the left w columns of each plane; mixChannels fills them in place.
    const size_t plane = static_cast<size_t>(height) * static_cast<size_t>(width);
    cv::Mat planes[channels];
    for (int c = 0; c < channels; ++c) {
        // The row step is the full width, not w, so the columns to the right of the crop keep the
        // zeros already in the buffer.
        planes[c] = cv::Mat(height, w, CV_32FC1, out + static_cast<size_t>(c) * plane,
                            static_cast<size_t>(width) * sizeof(float));
    }
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&normalised, 1, planes, channels, from_to, channels);
}

}  // namespace kavo::line_input
