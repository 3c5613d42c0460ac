/*
 * Runs the text detection model on one image and hands its probability map to the box extraction
 * steps. The image is padded if tiny, resized to sides that are multiples of 32, normalized and
 * split into channel planes. The map that comes back is thresholded into a bitmap; outlines come
 * from the bitmap and scores from the untouched map. The original width and height travel along,
 * so the boxes come out in the caller's pixels.
 */
#include "kavo/detection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "kavo/model_session.h"

namespace kavo {

namespace {

// The map is laid over the output as a cv::Mat, so the output must be exactly one
// [1, 1, H, W] plane with a size OpenCV can address.
void check_map_shape(const std::vector<int64_t>& shape) {
    // Dividing the int limit by the width tests height * width without computing a product that
    // could overflow. The positive checks come first and keep the divisor from being zero.
    const bool ok = shape.size() == 4 && shape[0] == 1 && shape[1] == 1 && shape[2] > 0 && shape[3] > 0 &&
                    shape[2] <= std::numeric_limits<int>::max() / shape[3];
    if (!ok) {
        throw std::runtime_error("Detection model output has shape " + runtime::describe_shape(shape) +
                                 "; expected [1, 1, H, W]");
    }
}

}  // namespace

Detection::Detection(const std::string& model_path)
    : env(runtime::make_env("Detection")),
      session(runtime::open_session(env, model_path)),
      input_name(runtime::input_name(session, 0)) {}

std::vector<Box> Detection::operator()(const cv::Mat& image) {
    if (image.empty() || image.type() != CV_8UC3) {
        throw std::runtime_error("Detection expects a non-empty 8-bit 3-channel image, got " +
                                 std::to_string(image.cols) + "x" + std::to_string(image.rows) + " of type " +
                                 cv::typeToString(image.type()));
    }
    // Boxes are scaled back to the caller's size, even when the image is padded first.
    const int height0 = image.rows;
    const int width0 = image.cols;

    // Only very small images are padded: 20 x 30 sums to 50 and becomes 32 x 32, while 20 x 100
    // goes straight to resize.
    const cv::Mat resized = resize(height0 + width0 < 64 ? zero_pad(image) : image);
    const int height = resized.rows;
    const int width = resized.cols;

    cv::Mat normalized;
    resized.convertTo(normalized, CV_32F);
    for (int y = 0; y < height; ++y) {
        float* px = normalized.ptr<float>(y);
        for (int x = 0; x < width; ++x, px += 3) {
            for (int c = 0; c < 3; ++c) {
                // The pixels are still on the 0 to 255 scale here, so mean and inv_std have to be
                // on that scale too.
                px[c] = (px[c] - mean[c]) * inv_std[c];
            }
        }
    }

    // Channel-first input: split straight into the three planes of the buffer.
    const size_t plane = static_cast<size_t>(height) * static_cast<size_t>(width);
    std::vector<float> input(3 * plane, 0.0f);
    std::vector<cv::Mat> planes;
    for (size_t c = 0; c < 3; ++c) {
        // These headers own no memory; they point into input. Their size and type must match what
        // cv::split writes, or it would allocate new planes and leave input full of zeros.
        planes.emplace_back(height, width, CV_32F, input.data() + c * plane);
    }
    cv::split(normalized, planes);

    const Ort::MemoryInfo memory = runtime::cpu_memory_info();
    std::vector<Ort::Value> inputs;
    inputs.push_back(runtime::float_tensor(memory, input.data(), input.size(), {1, 3, height, width}));
    Ort::Value output = runtime::run(session, {input_name.c_str()}, inputs, "output");

    const std::vector<int64_t> shape = runtime::shape_of(output);
    check_map_shape(shape);
    const int map_height = static_cast<int>(shape[2]);
    const int map_width = static_cast<int>(shape[3]);
    const float* data = runtime::float_output(
        output, static_cast<size_t>(map_height) * static_cast<size_t>(map_width), "Detection model");

    // Read in place: the header lives no longer than `output`.
    const cv::Mat pred(map_height, map_width, CV_32F, const_cast<float*>(data));
    cv::Mat binary;
    // Strictly above the threshold becomes 1, the rest 0. The conversion below turns this into 0
    // and 255 in 8 bits, a form cv::findContours accepts.
    cv::threshold(pred, binary, binarize_threshold, 1.0, cv::THRESH_BINARY);
    cv::Mat bitmap;
    binary.convertTo(bitmap, CV_8U, 255.0);

    return filter_polygon(boxes_from_bitmap(pred, bitmap, width0, height0), height0, width0);
}

// Shrinks so that the longest side meets side_limit, never enlarges for it, then rounds each side
// to the nearest multiple of 32 (0.03125 is 1/32). At ratio 1, 100 becomes 3.125, then 3, then 96;
// 10 rounds to 0 and is raised to 32. The sides round separately, so the aspect ratio can shift a
// little.
cv::Mat Detection::resize(const cv::Mat& image) const {
    const int h = image.rows;
    const int w = image.cols;
    const int longest = std::max(h, w);
    float ratio = 1.0f;
    if (side_limit < longest) {
        ratio = static_cast<float>(side_limit) / static_cast<float>(longest);
    }
    const int new_h =
        std::max(static_cast<int>(std::roundf(static_cast<float>(h) * ratio * 0.03125f) * 32.0f), 32);
    const int new_w =
        std::max(static_cast<int>(std::roundf(static_cast<float>(w) * ratio * 0.03125f) * 32.0f), 32);
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(new_w, new_h), 0.0, 0.0, cv::INTER_LINEAR);
    return resized;
}

// Fills up to at least 32 x 32 with black. The image stays at the top left, so its pixel
// coordinates do not move.
cv::Mat Detection::zero_pad(const cv::Mat& image) {
    cv::Mat padded = cv::Mat::zeros(std::max(image.rows, 32), std::max(image.cols, 32), image.type());
    image.copyTo(padded(cv::Rect(0, 0, image.cols, image.rows)));
    return padded;
}

}  // namespace kavo
