/*
 * Tells for each text-line crop whether it reads upright ("0") or upside down ("180"), and turns
 * the confident upside-down ones in the caller's vector. Crops go through the model in the order
 * given by sort_by_ratio, packed into batches of one fixed width. Each pair of scores becomes two
 * probabilities, and the order table carries the answer back to the crop's own position, so
 * results line up with the input.
 */
#include "kavo/classification.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "kavo/model_session.h"
#include "recognition_en/line_input.h"

namespace kavo {

namespace {

constexpr int input_width = 192;
// Floats per crop: 27648 / 192 is 144 values for each pixel column.
constexpr size_t crop_size = line_input::input_size(input_width);  // 27648

}  // namespace

Classification::Classification(const std::string& model_path)
    : env(runtime::make_env("Classification")),
      session(runtime::open_session(env, model_path)),
      input_name(runtime::input_name(session, 0)) {}

std::vector<float> Classification::preprocess_single(const cv::Mat& img) {
    std::vector<float> out(crop_size, 0.0f);
    line_input::write(img, input_width, out.data(), "Classification");
    return out;
}

std::vector<std::pair<std::string, float>> Classification::operator()(std::vector<cv::Mat>& crops) {
    const size_t n = crops.size();
    std::vector<std::pair<std::string, float>> results(n);
    if (n == 0) {
        return results;
    }

    const std::vector<size_t> order = line_input::sort_by_ratio(crops).order;
    const size_t batch_size = line_input::batch_size;

    const std::vector<const char*> input_names{input_name.c_str()};
    std::vector<float> batch;
    batch.reserve(std::min(n, batch_size) * crop_size);  // the first batch is the largest

    for (size_t start = 0; start < n; start += batch_size) {
        const size_t count = std::min(batch_size, n - start);
        // Zeroed again for each batch, so anything write leaves untouched holds 0 and not pixels
        // of the previous batch. The last batch may be shorter.
        batch.assign(count * crop_size, 0.0f);
        for (size_t k = 0; k < count; ++k) {
            line_input::write(crops[order[start + k]], input_width, batch.data() + k * crop_size, "Classification");
        }

        Ort::MemoryInfo memory = runtime::cpu_memory_info();
        std::vector<Ort::Value> inputs;
        inputs.push_back(runtime::float_tensor(
            memory, batch.data(), batch.size(),
            {static_cast<int64_t>(count), line_input::channels, line_input::height, input_width}));
        Ort::Value output = runtime::run(session, input_names, inputs, "output");

        const std::vector<int64_t> shape = runtime::shape_of(output);
        // Checked before the loop below reads two scores per crop.
        if (shape.size() != 2 || shape[0] != static_cast<int64_t>(count) || shape[1] != 2) {
            throw std::runtime_error("Classification model output has shape " + runtime::describe_shape(shape) +
                                     "; expected [" + std::to_string(count) + ", 2]");
        }
        const float* scores = runtime::float_output(output, 2 * count, "Classification model");

        for (size_t k = 0; k < count; ++k) {
            const float s0 = scores[2 * k];
            const float s1 = scores[2 * k + 1];
            // Softmax with the larger score subtracted first: both exponents are at most 0, so exp
            // cannot overflow. Scores 2 and 0 give 1 and 0.135, hence 0.88 and 0.12.
            const float m = std::max(s0, s1);
            const float e0 = std::exp(s0 - m);
            const float e1 = std::exp(s1 - m);
            const float p0 = e0 / (e0 + e1);
            const float p1 = e1 / (e0 + e1);

            const size_t index = order[start + k];
            // A tie counts as "0". The label "180" is reported even when p1 does not pass the
            // threshold and the crop stays as it is.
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
