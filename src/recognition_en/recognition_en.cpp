#include "kavo/recognition_en.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "kavo/model_session.h"

namespace kavo {

namespace {

constexpr int input_height = 48;
constexpr int input_channels = 3;
constexpr int fixed_width = 320;
constexpr float least_dynamic_ratio = 6.6666665f;  // 48 x this is exactly 320.0f
constexpr size_t batch_size = 6;
constexpr int64_t classes = 97;

bool has_dynamic_width(const std::vector<int64_t>& shape) { return shape.size() == 4 && shape[3] < 0; }

// Width over height; 0 for a crop without pixels, so that it sorts (and then fails
// in the resize) like any other instead of poisoning the sort with NaN or infinity.
float aspect_ratio(const cv::Mat& img) {
    const float ratio = static_cast<float>(img.cols) / static_cast<float>(img.rows);
    return std::isfinite(ratio) ? ratio : 0.0f;
}

size_t input_size(int width) { return static_cast<size_t>(input_channels) * input_height * static_cast<size_t>(width); }

// Scales, normalises and pads one crop into `out`, which holds input_size(max_width) zeros.
void write_input(const cv::Mat& img, int max_width, float* out) {
    if (!img.empty() && (img.dims != 2 || img.type() != CV_8UC3)) {
        throw std::runtime_error("RecognitionEn expects 8-bit 3-channel crops, got OpenCV type " +
                                 std::to_string(img.type()) + " with " + std::to_string(img.channels()) +
                                 " channels");
    }
    const float target = std::ceil(aspect_ratio(img) * static_cast<float>(input_height));
    int w = 1;
    if (target >= static_cast<float>(max_width)) {
        w = max_width;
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
    const size_t plane = static_cast<size_t>(input_height) * static_cast<size_t>(max_width);
    cv::Mat planes[input_channels];
    for (int c = 0; c < input_channels; ++c) {
        planes[c] = cv::Mat(input_height, w, CV_32FC1, out + static_cast<size_t>(c) * plane,
                            static_cast<size_t>(max_width) * sizeof(float));
    }
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&normalised, 1, planes, input_channels, from_to, input_channels);
}

void check_width(int width) {
    if (width <= 0) {
        throw std::invalid_argument("RecognitionEn input width must be positive, got " + std::to_string(width));
    }
}

}  // namespace

RecognitionEn::RecognitionEn(const std::string& model_path)
    : env(runtime::make_env("RecognitionEn")),
      session(runtime::open_session(env, model_path)),
      input_name(runtime::input_name(session, 0)),
      dynamic_width(has_dynamic_width(runtime::input_shape(session, 0))) {}

std::vector<float> RecognitionEn::preprocess_single(const cv::Mat& img, int max_width) const {
    check_width(max_width);
    std::vector<float> out(input_size(max_width), 0.0f);
    write_input(img, max_width, out.data());
    return out;
}

std::pair<std::vector<std::string>, std::vector<std::vector<float>>> RecognitionEn::operator()(
    const std::vector<cv::Mat>& crops) {
    const size_t n = crops.size();
    std::pair<std::vector<std::string>, std::vector<std::vector<float>>> results;
    if (n == 0) {
        return results;
    }
    results.first.resize(n);
    results.second.resize(n);

    std::vector<float> ratios(n);
    for (size_t i = 0; i < n; ++i) {
        ratios[i] = aspect_ratio(crops[i]);
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&ratios](size_t a, size_t b) { return ratios[a] < ratios[b]; });

    const std::vector<const char*> input_names{input_name.c_str()};
    std::vector<float> batch;

    for (size_t start = 0; start < n; start += batch_size) {
        const size_t count = std::min(batch_size, n - start);

        int width = fixed_width;
        if (dynamic_width) {
            float max_ratio = 0.0f;
            for (size_t k = 0; k < count; ++k) {
                max_ratio = std::max(max_ratio, ratios[order[start + k]]);
            }
            const float scaled = std::max(max_ratio, least_dynamic_ratio) * static_cast<float>(input_height);
            if (!(scaled < static_cast<float>(INT_MAX))) {
                throw std::runtime_error("RecognitionEn crop too wide for its height (ratio " +
                                         std::to_string(max_ratio) + ")");
            }
            width = static_cast<int>(scaled);
        }

        // Sized once per batch; each crop is written straight into its slot.
        batch.assign(count * input_size(width), 0.0f);
        for (size_t k = 0; k < count; ++k) {
            write_input(crops[order[start + k]], width, batch.data() + k * input_size(width));
        }

        Ort::MemoryInfo memory = runtime::cpu_memory_info();
        std::vector<Ort::Value> inputs;
        inputs.push_back(runtime::float_tensor(memory, batch.data(), batch.size(),
                                               {static_cast<int64_t>(count), input_channels, input_height, width}));
        Ort::Value output = runtime::run(session, input_names, inputs, "output");

        const std::vector<int64_t> shape = runtime::shape_of(output);
        if (shape.size() != 3 || shape[0] != static_cast<int64_t>(count) || shape[1] < 0 ||
            shape[1] > INT_MAX / classes || shape[2] != classes) {
            throw std::runtime_error("RecognitionEn model output has shape " + runtime::describe_shape(shape) +
                                     "; expected [" + std::to_string(count) + ", T, " + std::to_string(classes) +
                                     "]");
        }
        const int steps = static_cast<int>(shape[1]);
        const int stride = steps * static_cast<int>(shape[2]);
        const float* scores = runtime::float_output(output, count * static_cast<size_t>(stride), "RecognitionEn model");

        for (size_t k = 0; k < count; ++k) {
            const size_t index = order[start + k];
            auto decoded = decoder.decode_single(scores + k * static_cast<size_t>(stride), steps);
            results.first[index] = std::move(decoded.first);
            results.second[index] = std::move(decoded.second);
        }
    }
    return results;
}

}  // namespace kavo
