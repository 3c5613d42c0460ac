/*
 * Recognises English text lines in batches and returns texts and character confidences in the
 * order of the input crops. The call operator sorts the crops by aspect ratio, fills one padded
 * buffer per batch, runs the model and hands each crop's block of scores to the CTC decoder. The
 * constructor reads from the model whether its width is free, which decides how wide the batches
 * are.
 */
#include "kavo/recognition_en.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "kavo/model_session.h"
#include "line_input.h"

namespace kavo {

namespace {

// Must equal the size of the decoder's character table, because decode_single steps through the
// scores by that size.
constexpr int64_t classes = 97;

// ONNX Runtime reports a dimension without a fixed size as negative; index 3 is the width of a
// batch, channels, height, width input.
bool has_dynamic_width(const std::vector<int64_t>& shape) { return shape.size() == 4 && shape[3] < 0; }

void check_width(int width) {
    if (width <= 0) {
        throw std::invalid_argument("RecognitionEn input width must be positive, got " + std::to_string(width));
    }
}

}  // namespace

// Members are initialised in the order the class declares them, so env must be declared before
// session, and session before the two members read from it.
RecognitionEn::RecognitionEn(const std::string& model_path)
    : env(runtime::make_env("RecognitionEn")),
      session(runtime::open_session(env, model_path)),
      input_name(runtime::input_name(session, 0)),
      dynamic_width(has_dynamic_width(runtime::input_shape(session, 0))) {}

std::vector<float> RecognitionEn::preprocess_single(const cv::Mat& img, int max_width) const {
    // Checked before the buffer is sized, since a negative width would turn into a huge size_t.
    check_width(max_width);
    std::vector<float> out(line_input::input_size(max_width), 0.0f);
    line_input::write(img, max_width, out.data(), "RecognitionEn");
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

    // Neighbours in this order have similar widths, so little of each batch is padding.
    const auto [ratios, order] = line_input::sort_by_ratio(crops);
    const size_t batch_size = line_input::batch_size;

    const std::vector<const char*> input_names{input_name.c_str()};
    std::vector<float> batch;

    for (size_t start = 0; start < n; start += batch_size) {
        // The last batch may be short: 14 crops run as 6, 6 and 2.
        const size_t count = std::min(batch_size, n - start);

        float max_ratio = 0.0f;
        for (size_t k = 0; k < count; ++k) {
            max_ratio = std::max(max_ratio, ratios[order[start + k]]);
        }
        const int width = line_input::recognition_batch_width(dynamic_width, max_ratio);

        // Sized once per batch; each crop is written straight into its slot.
        batch.assign(count * line_input::input_size(width), 0.0f);
        for (size_t k = 0; k < count; ++k) {
            line_input::write(crops[order[start + k]], width, batch.data() + k * line_input::input_size(width), "RecognitionEn");
        }

        Ort::MemoryInfo memory = runtime::cpu_memory_info();
        std::vector<Ort::Value> inputs;
        // The tensor refers to batch's memory without copying it, so batch must not be resized
        // until the run is over.
        inputs.push_back(runtime::float_tensor(memory, batch.data(), batch.size(),
                                               {static_cast<int64_t>(count), line_input::channels, line_input::height, width}));
        Ort::Value output = runtime::run(session, input_names, inputs, "output");

        const std::vector<int64_t> shape = runtime::shape_of(output);
        // Limiting T to INT_MAX / 97 keeps the stride computed below within an int.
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
            // Maps the sorted position back to the caller's, so results line up with crops.
            const size_t index = order[start + k];
            auto decoded = decoder.decode_single(scores + k * static_cast<size_t>(stride), steps);
            results.first[index] = std::move(decoded.first);
            results.second[index] = std::move(decoded.second);
        }
    }
    return results;
}

}  // namespace kavo
