/*
 * Rebuilds the stages around the detector, classifier and recognizer as free functions, so that a
 * caller can run and time each one alone. An RGB page goes through detection_input, a ModelRunner,
 * probability_map and boxes_from_map to become boxes. Crops cut from those boxes are grouped by
 * ratio_batches, and the batch builders join each group into one flat float buffer. The functions
 * keep no state between calls; thresholds, means and widths come from the wrapper objects passed
 * in.
 */
#include "pipeline_steps.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "kavo/model_session.h"
#include "recognition_en/line_input.h"

namespace kavo::bench {

namespace {

// Taken from line_input, so a change there also changes the batches cut here.
constexpr size_t batch_size = line_input::batch_size;

}  // namespace

// Each member needs the one before it, and members are initialised in the order the class declares
// them: environment, session, input name.
ModelRunner::ModelRunner(const std::string& model_path)
    : env(runtime::make_env("Benchmark")),
      session(runtime::open_session(env, model_path)),
      input(runtime::input_name(session, 0)) {}

// The tensor only points into data, so the vector must stay alive and unresized until the run
// returns. The shape's product has to match data.size().
Ort::Value ModelRunner::run(std::vector<float>& data, const std::vector<int64_t>& shape) {
    const Ort::MemoryInfo memory = runtime::cpu_memory_info();
    std::vector<Ort::Value> inputs;
    inputs.push_back(runtime::float_tensor(memory, data.data(), data.size(), shape));
    return runtime::run(session, {input.c_str()}, inputs, "output");
}

DetectionInput detection_input(const Detection& detection, const cv::Mat& rgb) {
    // The padding test uses the sum of the sides: 20 x 30 gives 50 and is padded to at least 32 x
    // 32, while 20 x 50 gives 70 and goes straight to resize.
    const cv::Mat resized = detection.resize(rgb.rows + rgb.cols < 64 ? Detection::zero_pad(rgb) : rgb);
    DetectionInput out;
    out.height = resized.rows;
    out.width = resized.cols;
    cv::Mat normalized;
    resized.convertTo(normalized, CV_32F);
    for (int y = 0; y < out.height; ++y) {
        float* px = normalized.ptr<float>(y);
        for (int x = 0; x < out.width; ++x, px += 3) {
            for (int c = 0; c < 3; ++c) {
                // For example, 255 in channel 0 becomes (255 - 123.675) / 58.395, about 2.25, and
                // 0 becomes about -2.12. Such values need the float conversion above.
                px[c] = (px[c] - detection.mean[c]) * detection.inv_std[c];
            }
        }
    }
    const size_t plane = static_cast<size_t>(out.height) * static_cast<size_t>(out.width);
    out.data.assign(3 * plane, 0.0f);
    std::vector<cv::Mat> planes;
    for (size_t c = 0; c < 3; ++c) {
        // Each plane is a header over its own third of out.data, with the size and type cv::split
        // wants, so the split writes straight into the buffer. That is why the buffer is sized
        // first and must not be resized before the split.
        planes.emplace_back(out.height, out.width, CV_32F, out.data.data() + c * plane);
    }
    cv::split(normalized, planes);
    return out;
}

cv::Mat probability_map(Ort::Value& output) {
    const std::vector<int64_t> shape = runtime::shape_of(output);
    const int rows = static_cast<int>(shape.at(2));
    const int cols = static_cast<int>(shape.at(3));
    const float* data =
        runtime::float_output(output, static_cast<size_t>(rows) * static_cast<size_t>(cols), "detection model");
    // The matrix first wraps the runtime's buffer, and the clone lets the result outlive the
    // output tensor. The const_cast is there only because the cv::Mat constructor takes a
    // non-const pointer.
    return cv::Mat(rows, cols, CV_32F, const_cast<float*>(data)).clone();
}

std::vector<Box> boxes_from_map(const Detection& detection, const cv::Mat& pred, int width, int height) {
    cv::Mat binary;
    cv::threshold(pred, binary, detection.binarize_threshold, 1.0, cv::THRESH_BINARY);
    cv::Mat bitmap;
    binary.convertTo(bitmap, CV_8U, 255.0);
    // The argument order differs between the two calls: boxes_from_bitmap takes width then height,
    // filter_polygon takes height then width.
    return detection.filter_polygon(detection.boxes_from_bitmap(pred, bitmap, width, height), height, width);
}

std::vector<Polygon> to_polygons(const std::vector<Box>& boxes) {
    std::vector<Polygon> polygons;
    polygons.reserve(boxes.size());
    for (const Box& box : boxes) {
        Polygon polygon;
        for (const cv::Point& p : box) {
            polygon.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
        }
        polygons.push_back(std::move(polygon));
    }
    return polygons;
}

// Cuts the sorted indices into consecutive runs, the last possibly shorter: with a batch size of
// 6, 14 crops give runs of 6, 6 and 2. No crops give no batches.
std::vector<std::vector<size_t>> ratio_batches(const std::vector<cv::Mat>& crops) {
    const std::vector<size_t> order = line_input::sort_by_ratio(crops).order;
    std::vector<std::vector<size_t>> batches;
    for (size_t start = 0; start < order.size(); start += batch_size) {
        const size_t end = std::min(order.size(), start + batch_size);
        batches.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(start),
                             order.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return batches;
}

// Crops are laid end to end in batch order, 3 x 48 x 192 = 27648 floats each, so the second one
// starts at float 27648.
std::vector<float> classification_batch(const std::vector<cv::Mat>& crops, const std::vector<size_t>& batch) {
    std::vector<float> data;
    for (size_t index : batch) {
        const std::vector<float> one = Classification::preprocess_single(crops[index]);
        data.insert(data.end(), one.begin(), one.end());
    }
    return data;
}

// All crops of a batch share one tensor and so one width, which is derived from the widest aspect
// ratio among them.
int recognition_width(const RecognitionEn& recognition, const std::vector<cv::Mat>& crops,
                      const std::vector<size_t>& batch) {
    float max_ratio = 0.0f;
    for (size_t index : batch) {
        max_ratio = std::max(max_ratio, line_input::aspect_ratio(crops[index]));
    }
    return line_input::recognition_batch_width(recognition.dynamic_width, max_ratio);
}

// The width given here must also be the last dimension of the shape passed to ModelRunner::run, or
// the buffer and the shape disagree.
std::vector<float> recognition_batch(const RecognitionEn& recognition, const std::vector<cv::Mat>& crops,
                                     const std::vector<size_t>& batch, int width) {
    std::vector<float> data;
    for (size_t index : batch) {
        const std::vector<float> one = recognition.preprocess_single(crops[index], width);
        data.insert(data.end(), one.begin(), one.end());
    }
    return data;
}

}  // namespace kavo::bench
