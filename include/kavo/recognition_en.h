#pragma once

#include <string>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "kavo/ctc_decoder.h"

namespace kavo {

// English CTC line recognizer, batched by aspect ratio.
class RecognitionEn {
public:
    explicit RecognitionEn(const std::string& model_path);

    // Texts and per-character probabilities, one entry per crop in input order.
    std::pair<std::vector<std::string>, std::vector<std::vector<float>>> operator()(
        const std::vector<cv::Mat>& crops);

    // The 3 x 48 x max_width channel-first input of one crop, padded on the right.
    std::vector<float> preprocess_single(const cv::Mat& img, int max_width) const;

private:
    Ort::Env env;
    Ort::Session session;
    std::string input_name;

public:
    bool dynamic_width = false;
    CTCDecoder decoder;
};

}  // namespace kavo
