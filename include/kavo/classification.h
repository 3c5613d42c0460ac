#pragma once

#include <string>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

namespace kavo {

// 0/180 degree orientation classifier; turns upside-down crops in place.
class Classification {
public:
    explicit Classification(const std::string& model_path);

    // One (label, score) per crop in input order; label "0" or "180".
    std::vector<std::pair<std::string, float>> operator()(std::vector<cv::Mat>& crops);

    // The 3 x 48 x 192 channel-first input of one crop, padded on the right.
    static std::vector<float> preprocess_single(const cv::Mat& img);

    const float threshold = 0.98f;

private:
    Ort::Env env;
    Ort::Session session;
    std::string input_name;
};

}  // namespace kavo
