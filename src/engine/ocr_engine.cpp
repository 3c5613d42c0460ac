/*
 * Runs the whole pipeline for one image file: detect regions, sort them, crop them, turn
 * upside-down crops, recognize the text and pair it with its box. Each model is loaded on first
 * use and kept for later calls, so an engine pays only for the languages it is asked for. From the
 * sort onwards polygons, crops, texts and confidences share one index, and no step may reorder or
 * drop entries.
 */
#include "kavo/ocr_engine.h"

#include <filesystem>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kavo/annotation.h"
#include "kavo/classification.h"
#include "kavo/detection.h"
#include "kavo/reading_order.h"
#include "kavo/recognition_en.h"
#include "kavo/recognition_vi.h"

namespace kavo {

namespace {

float mean_probability(const std::vector<float>& probabilities) {
    // A line with no decoded characters has no probabilities; 0 avoids dividing by zero.
    if (probabilities.empty()) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (float p : probabilities) {
        sum += p;
    }
    return sum / static_cast<float>(probabilities.size());
}

// Some broken headers (a size beyond the image library's limits) make cv::imread
// throw instead of returning an empty image; either way the file cannot be read.
cv::Mat read_image(const std::string& filepath) {
    try {
        return cv::imread(filepath, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

}  // namespace

OcrEngine::OcrEngine(const std::string& weights_dir) : weights_dir(weights_dir) {}

// Defaulted here, where the model classes are complete, as std::unique_ptr needs to delete them.
OcrEngine::~OcrEngine() = default;

std::string OcrEngine::weight_path(const std::string& file_name) const {
    return (std::filesystem::path(weights_dir) / file_name).string();
}

Detection* OcrEngine::get_detection() {
    // If loading throws, the pointer stays empty and the next call tries again. The engine keeps
    // ownership, so the returned pointer must not be deleted or outlive it. The other getters work
    // the same way.
    if (!detection) {
        detection = std::make_unique<Detection>(weight_path("detection.onnx"));
    }
    return detection.get();
}

Classification* OcrEngine::get_classification() {
    if (!classification) {
        classification = std::make_unique<Classification>(weight_path("classification.onnx"));
    }
    return classification.get();
}

RecognitionEn* OcrEngine::get_rec_en() {
    if (!rec_en) {
        rec_en = std::make_unique<RecognitionEn>(weight_path("recognition.onnx"));
    }
    return rec_en.get();
}

RecognitionVi* OcrEngine::get_rec_vi() {
    if (!rec_vi) {
        rec_vi = std::make_unique<RecognitionVi>(weight_path("model_encoder.onnx"), weight_path("model_decoder.onnx"),
                                                 weight_path("vocab.json"));
    }
    return rec_vi.get();
}

std::vector<OcrResult> OcrEngine::extract(const std::string& filepath, const std::string& lang, bool save_annotated,
                                          const std::string& annotated_path) {
    const cv::Mat bgr = read_image(filepath);
    if (bgr.empty()) {
        throw std::runtime_error("Cannot read image: " + filepath);
    }
    // The canvas stays in BGR, the order cv::imwrite expects, while the models get the RGB copy.
    cv::Mat canvas = bgr.clone();
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);

    const std::vector<Box> boxes = (*get_detection())(rgb);
    std::vector<Polygon> detected;
    detected.reserve(boxes.size());
    for (const Box& box : boxes) {
        Polygon polygon;
        polygon.reserve(box.size());
        for (const cv::Point& p : box) {
            polygon.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
        }
        detected.push_back(std::move(polygon));
    }
    const std::vector<Polygon> polygons = sort_polygon(std::move(detected));
    const size_t n = polygons.size();
    // Returns before the classifier and recognizers are loaded. No annotated file is written in
    // this case, even if one was asked for.
    if (n == 0) {
        return {};
    }

    for (const Polygon& polygon : polygons) {
        draw_outline(canvas, polygon);
    }

    std::vector<cv::Mat> crops;
    crops.reserve(n);
    for (const Polygon& polygon : polygons) {
        // Cut from rgb, not from canvas, so the green outlines never show up in the recognizer's
        // input. The classifier then turns crops in this same vector, which is why it has to run
        // before recognition.
        crops.push_back(crop_image(rgb, polygon));
    }

    (*get_classification())(crops);

    std::vector<std::string> texts;
    std::vector<float> confidences;
    // The Vietnamese recognizer gives one confidence per line. The English one gives one per
    // character, reduced to the mean below: 0.9 and 0.7 become 0.8.
    if (lang == "vi") {
        std::tie(texts, confidences) = (*get_rec_vi())(crops);
    } else if (lang == "en") {
        std::vector<std::vector<float>> probabilities;
        std::tie(texts, probabilities) = (*get_rec_en())(crops);
        confidences.reserve(probabilities.size());
        for (const std::vector<float>& list : probabilities) {
            confidences.push_back(mean_probability(list));
        }
    } else {
        throw std::runtime_error("Unsupported language: " + lang);
    }

    std::vector<OcrResult> results;
    for (size_t i = 0; i < n; ++i) {
        OcrResult result;
        // The bounds checks give a region an empty text and confidence 0 if a recognizer returns
        // fewer entries than there are crops.
        result.text = i < texts.size() ? texts[i] : std::string();
        result.confidence = i < confidences.size() ? confidences[i] : 0.0f;
        result.box = truncated_points(polygons[i]);
        draw_label(canvas, polygons[i], result.text);
        results.push_back(std::move(result));
    }

    // Comes last, as the labels are drawn in the loop above.
    if (save_annotated) {
        write_annotated(canvas, annotated_output_path(filepath, annotated_path));
    }
    return results;
}

}  // namespace kavo
