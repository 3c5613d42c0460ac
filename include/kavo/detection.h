#pragma once

#include <string>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "kavo/polygon.h"

namespace kavo {

// Text detector: a segmentation network's probability map turned into
// four-corner boxes in the input image's pixel coordinates.
class Detection {
public:
    explicit Detection(const std::string& model_path);

    // `image`: 8-bit, 3-channel RGB. One box per text region, in contour order.
    std::vector<Box> operator()(const cv::Mat& image);

    // Network-sized copy: longest side at most side_limit, each side a multiple of 32.
    cv::Mat resize(const cv::Mat& image) const;
    // Copy of `image` padded with zeros at the bottom and right to at least 32 x 32.
    static cv::Mat zero_pad(const cv::Mat& image);

    // Box extraction from the probability map `pred` and its 0/255 `bitmap`.
    std::vector<Box> boxes_from_bitmap(const cv::Mat& pred, const cv::Mat& bitmap,
                                       int dest_width, int dest_height) const;
    // Corners of the minimum-area rectangle (top-left first, clockwise) and its shorter side.
    static std::pair<std::vector<cv::Point2f>, float> get_min_boxes(const std::vector<cv::Point>& points);
    // Mean of `pred` inside the polygon, over the polygon's bounding rectangle only.
    static float box_score(const cv::Mat& pred, const std::vector<cv::Point>& points);
    std::vector<Box> filter_polygon(const std::vector<Box>& boxes, int height, int width) const;
    static std::vector<cv::Point2f> clockwise_order(const std::vector<cv::Point2f>& points);
    static std::vector<cv::Point> clip_points(std::vector<cv::Point> points, int height, int width);

    const int side_limit = 960;
    const int min_box_side = 3;
    const float box_score_threshold = 0.8f;
    const float binarize_threshold = 0.8f;

private:
    Ort::Env env;
    Ort::Session session;
    std::string input_name;

public:
    const float mean[3] = {123.675f, 116.28f, 103.53f};
    const float inv_std[3] = {1.0f / 58.395f, 1.0f / 57.12f, 1.0f / 57.375f};
};

}  // namespace kavo
