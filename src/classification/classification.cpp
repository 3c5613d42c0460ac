#include "kavo/classification.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "kavo/model_session.h"

namespace kavo {

namespace {

constexpr int input_height = 48;
constexpr int input_width = 192;
constexpr int input_channels = 3;
constexpr size_t plane_size = static_cast<size_t>(input_height) * input_width;  // 9216
constexpr size_t crop_size = input_channels * plane_size;                      // 27648
constexpr size_t batch_size = 6;

// Width over height; 0 for a crop without pixels, so that it sorts (and then fails
// in the resize) like any other instead of poisoning the sort with NaN or infinity.
float aspect_ratio(const cv::Mat& img) {
    const float ratio = static_cast<float>(img.cols) / static_cast<float>(img.rows);
    return std::isfinite(ratio) ? ratio : 0.0f;
}

// Scales, normalises and pads one crop into `out`, which holds crop_size zeros.
void write_input(const cv::Mat& img, float* out) {
    if (!img.empty() && (img.dims != 2 || img.type() != CV_8UC3)) {
        throw std::runtime_error("Classification expects 8-bit 3-channel crops, got OpenCV type " +
                                 std::to_string(img.type()) + " with " + std::to_string(img.channels()) +
                                 " channels");
    }
    const float target = std::ceil(aspect_ratio(img) * static_cast<float>(input_height));
    int w = 1;
    if (target > static_cast<float>(input_width)) {
        w = input_width;
    } else if (target >= 1.0f) {
        w = static_cast<int>(target);
    }

    cv::Mat resized;
    cv::resize(img, resized, cv::Size(w, input_height), 0, 0, cv::INTER_LINEAR);
    cv::Mat normalised;
    resized.convertTo(normalised, CV_32FC3, 1.0 / 255.0);
    // Only channel 0 is shifted; the model was trained that way.
    normalised -= cv::Scalar(0.5, 0, 0, 0);
    normalised /= 0.5;

    // Views onto the left w columns of each plane; mixChannels fills them in place.
    cv::Mat planes[input_channels];
    for (int c = 0; c < input_channels; ++c) {
        planes[c] = cv::Mat(input_height, w, CV_32FC1, out + static_cast<size_t>(c) * plane_size,
                            input_width * sizeof(float));
    }
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&normalised, 1, planes, input_channels, from_to, input_channels);
}

}  // namespace

Classification::Classification(const std::string& model_path)
    : env(runtime::make_env("Classification")),
      session(runtime::open_session(env, model_path)),
      input_name(runtime::input_name(session, 0)) {}

std::vector<float> Classification::preprocess_single(const cv::Mat& img) {
    std::vector<float> out(crop_size, 0.0f);
    write_input(img, out.data());
    return out;
}

std::vector<std::pair<std::string, float>> Classification::operator()(std::vector<cv::Mat>& crops) {
    const size_t n = crops.size();
    std::vector<std::pair<std::string, float>> results(n);
    if (n == 0) {
        return results;
    }

    std::vector<float> ratios(n);
    for (size_t i = 0; i < n; ++i) {
        ratios[i] = aspect_ratio(crops[i]);
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&ratios](size_t a, size_t b) { return ratios[a] < ratios[b]; });

    const std::vector<const char*> input_names{input_name.c_str()};
    std::vector<float> batch;
    batch.reserve(std::min(n, batch_size) * crop_size);  // the first batch is the largest

    for (size_t start = 0; start < n; start += batch_size) {
        const size_t count = std::min(batch_size, n - start);
        batch.assign(count * crop_size, 0.0f);
        for (size_t k = 0; k < count; ++k) {
            write_input(crops[order[start + k]], batch.data() + k * crop_size);
        }

        Ort::MemoryInfo memory = runtime::cpu_memory_info();
        std::vector<Ort::Value> inputs;
        inputs.push_back(runtime::float_tensor(
            memory, batch.data(), batch.size(),
            {static_cast<int64_t>(count), input_channels, input_height, input_width}));
        Ort::Value output = runtime::run(session, input_names, inputs, "output");

        const std::vector<int64_t> shape = runtime::shape_of(output);
        if (shape.size() != 2 || shape[0] != static_cast<int64_t>(count) || shape[1] != 2) {
            throw std::runtime_error("Classification model output has shape " + runtime::describe_shape(shape) +
                                     "; expected [" + std::to_string(count) + ", 2]");
        }
        const float* scores = runtime::float_output(output, 2 * count, "Classification model");

        for (size_t k = 0; k < count; ++k) {
            const float s0 = scores[2 * k];
            const float s1 = scores[2 * k + 1];
            const float m = std::max(s0, s1);
            const float e0 = std::exp(s0 - m);
            const float e1 = std::exp(s1 - m);
            const float p0 = e0 / (e0 + e1);
            const float p1 = e1 / (e0 + e1);

            const size_t index = order[start + k];
            if (p1 > p0) {
                results[index] = {"180", p1};
                if (p1 > threshold) {
                    cv::rotate(crops[index], crops[index], cv::ROTATE_180);
                }
            } else {
                results[index] = {"0", p0};
            }
        }
    }
    return results;
}

}  // namespace kavo
