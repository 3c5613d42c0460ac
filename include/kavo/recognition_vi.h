#pragma once

#include <string>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "kavo/vocab.h"

namespace kavo {

// Vietnamese encoder/decoder line recognizer with greedy decoding, one crop at a time.
class RecognitionVi {
public:
    RecognitionVi(const std::string& encoder_path, const std::string& decoder_path,
                  const std::string& vocab_path);

    // Texts and confidences, one entry per crop in input order.
    std::pair<std::vector<std::string>, std::vector<float>> operator()(const std::vector<cv::Mat>& crops);

    // Channel-first [1, 3, out_height, out_width] encoder input of one crop.
    std::vector<float> preprocess(const cv::Mat& img, int& out_height, int& out_width) const;

    // (width, height) of a w x h crop resized to expected_height.
    static std::pair<int, int> compute_size(int w, int h, int expected_height, int min_width, int max_width);

    const int image_height = 32;
    const int image_min_width = 32;
    const int image_max_width = 512;
    const int max_seq_length = 128;

private:
    Ort::Env env;
    Ort::Session encoder_session;
    Ort::Session decoder_session;

public:
    const Vocab vocab;

private:
    std::string encoder_input_name;
    std::string tgt_input_name;
    std::string memory_input_name;
};

}  // namespace kavo
