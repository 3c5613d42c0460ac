#pragma once

// The engine's pipeline rebuilt step by step from the public wrapper APIs, with
// separate sessions over the same model files, so that the benchmarks can time
// each model run apart from the code around it.

#include <cstddef>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "kavo/classification.h"
#include "kavo/detection.h"
#include "kavo/polygon.h"
#include "kavo/recognition_en.h"

namespace kavo::bench {

// One session over a model file, run on a float input of a given shape.
class ModelRunner {
public:
    explicit ModelRunner(const std::string& model_path);
    Ort::Value run(std::vector<float>& input, const std::vector<int64_t>& shape);

private:
    Ort::Env env;
    Ort::Session session;
    std::string input;
};

// The detector's network input for an RGB image: resized, normalised, channel-first.
struct DetectionInput {
    std::vector<float> data;
    int height = 0;
    int width = 0;
};
DetectionInput detection_input(const Detection& detection, const cv::Mat& rgb);

// The probability map of a detection output, copied out of the runtime's buffer.
cv::Mat probability_map(Ort::Value& output);

// Thresholding, box extraction and filtering on a probability map, as the detector does.
std::vector<Box> boxes_from_map(const Detection& detection, const cv::Mat& pred, int width, int height);

std::vector<Polygon> to_polygons(const std::vector<Box>& boxes);

// Crop indices sorted by width over height, cut into batches of six.
std::vector<std::vector<size_t>> ratio_batches(const std::vector<cv::Mat>& crops);

// Batched network inputs as the classifier and the English recognizer build them.
std::vector<float> classification_batch(const std::vector<cv::Mat>& crops, const std::vector<size_t>& batch);
int recognition_width(const RecognitionEn& recognition, const std::vector<cv::Mat>& crops,
                      const std::vector<size_t>& batch);
std::vector<float> recognition_batch(const RecognitionEn& recognition, const std::vector<cv::Mat>& crops,
                                     const std::vector<size_t>& batch, int width);

}  // namespace kavo::bench
