/*
 * Recognises Vietnamese text lines one crop at a time with an encoder and an autoregressive
 * decoder. preprocess turns a crop into a channel-first float image, which the encoder reads once.
 * The decoder then runs repeatedly on that encoding and the tokens chosen so far, and the best
 * next token is appended until the end token or the length limit is reached. The ids finally go
 * through the vocabulary to become text, while the probabilities kept beside them are averaged
 * into one confidence per crop.
 */
#include "kavo/recognition_vi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "kavo/model_session.h"

namespace kavo {

namespace {

// These two ids must match the ones Vocab uses, since its decode trims the text at the same
// markers.
constexpr int64_t sos_id = 1;
constexpr int64_t eos_id = 2;

// Element count used to wrap the encoder output again; empty dimensions count as 1.
size_t wrapped_count(const std::vector<int64_t>& shape) {
    size_t count = 1;
    for (int64_t dim : shape) {
        count *= dim > 0 ? static_cast<size_t>(dim) : 1;
    }
    return count;
}

// Scores of the next token: the V values at element (T - 1) * V of the decoder
// output, after checking that the output really holds them.
const float* next_token_scores(Ort::Value& output, int64_t steps, int& vocab_size) {
    const Ort::TensorTypeAndShapeInfo info = output.GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> shape = info.GetShape();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw std::runtime_error("RecognitionVi decoder output of shape " + runtime::describe_shape(shape) +
                                 " is not a float tensor (element type " +
                                 std::to_string(static_cast<int>(info.GetElementType())) + ")");
    }
    if (shape.size() < 3 || shape[2] <= 0 || shape[2] > std::numeric_limits<int>::max()) {
        throw std::runtime_error("RecognitionVi decoder output has shape " + runtime::describe_shape(shape) +
                                 "; expected [1, T, V] with V > 0");
    }
    // The decoder scores each position, but only the last row predicts the next token. With T = 3
    // and V = 100, at least 300 values are needed and the returned pointer starts at element 200.
    // It points into output's own memory, so it is valid only while output lives.
    const int64_t needed = steps * shape[2];
    const size_t count = info.GetElementCount();
    if (count < static_cast<size_t>(needed)) {
        throw std::runtime_error("RecognitionVi decoder output has shape " + runtime::describe_shape(shape) +
                                 " with " + std::to_string(count) + " values; expected at least T x V = " +
                                 std::to_string(steps) + " x " + std::to_string(shape[2]) + " for T = " +
                                 std::to_string(steps));
    }
    vocab_size = static_cast<int>(shape[2]);
    return output.GetTensorMutableData<float>() + (steps - 1) * shape[2];
}

}  // namespace

// The sessions need env, and encoder_input_name needs encoder_session, so the class must declare
// them in that order.
RecognitionVi::RecognitionVi(const std::string& encoder_path, const std::string& decoder_path,
                             const std::string& vocab_path)
    : env(runtime::make_env("RecognitionVi")),
      encoder_session(runtime::open_session(env, encoder_path)),
      decoder_session(runtime::open_session(env, decoder_path)),
      vocab(vocab_path),
      encoder_input_name(runtime::input_name(encoder_session, 0)) {
    // The count is asked again before every index, as the runtime is asked for names.
    for (size_t i = 0; i < decoder_session.GetInputCount(); ++i) {
        std::string name = runtime::input_name(decoder_session, i);
        // Matching by name makes the order in which the model lists its inputs irrelevant; inputs
        // with other names are ignored.
        if (name == "tgt_inp") {
            tgt_input_name = std::move(name);
        } else if (name == "memory") {
            memory_input_name = std::move(name);
        }
    }
    // A decoder without these inputs is refused by the runtime when it is run.
    if (tgt_input_name.empty()) {
        tgt_input_name = "tgt_inp";
    }
    if (memory_input_name.empty()) {
        memory_input_name = "memory";
    }
}

// Keeps the aspect ratio at the expected height, then rounds the width up to a multiple of 10. For
// height 32, a 105 x 40 crop scales to 84 and becomes 90. The fraction is cut before rounding, so
// 101 x 40 gives 80.8, then 80, and stays 80.
std::pair<int, int> RecognitionVi::compute_size(int w, int h, int expected_height, int min_width, int max_width) {
    if (w < 0 || h <= 0) {
        throw std::invalid_argument("RecognitionVi cannot resize a crop of " + std::to_string(w) + " x " +
                                    std::to_string(h) + " pixels");
    }
    const float scaled_float = static_cast<float>(expected_height) * static_cast<float>(w) / static_cast<float>(h);
    const int scaled = static_cast<int>(scaled_float);
    int width = 10 * static_cast<int>(std::ceil(static_cast<float>(scaled) / 10.0f));
    if (width < min_width) {
        width = min_width;
    }
    // Applied after the minimum, so the maximum wins if the two conflict; a limit that is not a
    // multiple of 10 is returned as it is.
    if (width > max_width) {
        width = max_width;
    }
    return {width, expected_height};
}

std::vector<float> RecognitionVi::preprocess(const cv::Mat& img, int& out_height, int& out_width) const {
    // The crops arrive as RGB, so this puts them in blue, green, red order, as the model was trained.
    cv::Mat converted;
    cv::cvtColor(img, converted, cv::COLOR_BGR2RGB);
    const auto [width, height] =
        compute_size(converted.cols, converted.rows, image_height, image_min_width, image_max_width);

    cv::Mat resized;
    cv::resize(converted, resized, cv::Size(width, height), 0, 0, cv::INTER_LANCZOS4);
    cv::Mat scaled;
    resized.convertTo(scaled, CV_32FC3, 1.0 / 255.0);

    // Channel-first: split straight into the three planes of the buffer.
    const size_t plane_size = static_cast<size_t>(height) * static_cast<size_t>(width);
    std::vector<float> data(3 * plane_size);
    std::vector<cv::Mat> planes;
    for (size_t c = 0; c < 3; ++c) {
        planes.emplace_back(height, width, CV_32F, data.data() + c * plane_size);
    }
    // split reuses a destination that already has the right size and type, so the values land in
    // data and not in newly allocated planes.
    cv::split(scaled, planes);
    out_height = height;
    out_width = width;
    return data;
}

std::pair<std::vector<std::string>, std::vector<float>> RecognitionVi::operator()(const std::vector<cv::Mat>& crops) {
    const size_t n = crops.size();
    std::vector<std::string> texts(n);
    std::vector<float> confidences(n, 0.0f);
    const Ort::MemoryInfo memory = runtime::cpu_memory_info();

    for (size_t i = 0; i < n; ++i) {
        int height = 0;
        int width = 0;
        std::vector<float> data = preprocess(crops[i], height, width);
        std::vector<Ort::Value> encoder_inputs;
        encoder_inputs.push_back(runtime::float_tensor(memory, data.data(), data.size(), {1, 3, height, width}));
        Ort::Value encoded =
            runtime::run(encoder_session, {encoder_input_name.c_str()}, encoder_inputs, "memory");
        // A minimum of 0 makes this a check of the element type only; it must pass before the data
        // is read as float below.
        runtime::float_output(encoded, 0, "RecognitionVi encoder");
        const std::vector<int64_t> encoded_shape = runtime::shape_of(encoded);
        const size_t encoded_count = wrapped_count(encoded_shape);
        // Points into encoded, which therefore has to stay alive through the whole decoding loop.
        float* encoded_data = encoded.GetTensorMutableData<float>();

        std::vector<int64_t> ids{sos_id};
        // Runs parallel to ids. The 1.0 for the start token only keeps the indices aligned and
        // never enters the confidence.
        std::vector<float> probs{1.0f};
        for (int step = 0;;) {
            // The list starts with the start token alone, so the decoder runs at least once for
            // each crop.
            if (std::find(ids.begin(), ids.end(), eos_id) != ids.end()) {
                break;
            }
            const int64_t steps = static_cast<int64_t>(ids.size());
            std::vector<Ort::Value> decoder_inputs;
            // Rebuilt on each pass because the tensor refers to the memory of ids, which push_back
            // may move. The shape is sequence first, with a batch of one.
            decoder_inputs.push_back(runtime::int64_tensor(memory, ids.data(), ids.size(), {steps, 1}));
            // The encoder output goes to every step as it is, without a copy.
            decoder_inputs.push_back(runtime::float_tensor(memory, encoded_data, encoded_count, encoded_shape));
            Ort::Value decoded = runtime::run(decoder_session, {tgt_input_name.c_str(), memory_input_name.c_str()},
                                              decoder_inputs, "output");

            int vocab_size = 0;
            const float* scores = next_token_scores(decoded, steps, vocab_size);
            // Shifting by the largest score makes the top exponent 0, so exp cannot overflow and
            // sum is at least 1 for finite scores.
            const float largest = *std::max_element(scores, scores + vocab_size);
            std::vector<float> p(static_cast<size_t>(vocab_size));
            float sum = 0.0f;
            for (int j = 0; j < vocab_size; ++j) {
                p[static_cast<size_t>(j)] = std::exp(scores[j] - largest);
                sum += p[static_cast<size_t>(j)];
            }
            int best = 0;
            for (int j = 0; j < vocab_size; ++j) {
                p[static_cast<size_t>(j)] /= sum;
                // best never exceeds j, so both sides of the comparison are already divided by
                // sum. The strict comparison gives a tie to the lowest id.
                if (p[static_cast<size_t>(j)] > p[static_cast<size_t>(best)]) {
                    best = j;
                }
            }
            ids.push_back(best);
            probs.push_back(p[static_cast<size_t>(best)]);

            ++step;
            // Tested after the increment, so a limit of 2 still allows three generated tokens.
            if (step > max_seq_length) {
                break;
            }
        }

        std::vector<int> token_ids;
        token_ids.reserve(ids.size());
        for (int64_t id : ids) {
            token_ids.push_back(static_cast<int>(id));  // ids are indices below V, which fits an int
        }
        texts[i] = vocab.decode(token_ids);
        float sum = 0.0f;
        int counted = 0;
        for (size_t j = 0; j < ids.size(); ++j) {
            // Ids 0 to 3 are the special tokens and do not count. Ids 1, 7, 9, 2 with
            // probabilities 1.0, 0.9, 0.7, 0.99 give (0.9 + 0.7) / 2 = 0.8. Without counted tokens
            // the confidence is 0, which avoids dividing by zero.
            if (ids[j] > 3) {
                sum += probs[j];
                ++counted;
            }
        }
        confidences[i] = counted > 0 ? sum / static_cast<float>(counted) : 0.0f;
    }
    return {std::move(texts), std::move(confidences)};
}

}  // namespace kavo
