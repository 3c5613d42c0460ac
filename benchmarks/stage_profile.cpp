// Times the engine's pipeline stage by stage on image files and prints one JSON
// object per image (seconds per stage).
//
//   kavo_stage_profile [--repeat N] WEIGHTS_DIR IMAGE...
//
// Each wrapper runs as the engine runs it (its total time), and its model runs
// again alone on the same inputs through a second session over the same file;
// the difference is the wrapper's own code. Box extraction, recognition
// preprocessing and CTC decoding are also timed directly on the same data.
// The first image is processed once untimed first, so that model loading and
// first-run allocations stay out of the figures. With --repeat N every image is
// profiled N times and each stage keeps its fastest time, which is the figure
// least disturbed by other work on the machine.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kavo/annotation.h"
#include "kavo/classification.h"
#include "kavo/detection.h"
#include "kavo/model_session.h"
#include "kavo/reading_order.h"
#include "kavo/recognition_en.h"
#include "pipeline_steps.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The runtime's worker threads keep spinning briefly after a run; let them stop
// before the other session of the same model starts.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

struct Models {
    explicit Models(const std::filesystem::path& weights)
        : detection((weights / "detection.onnx").string()),
          classification((weights / "classification.onnx").string()),
          recognition((weights / "recognition.onnx").string()),
          detection_alone((weights / "detection.onnx").string()),
          classification_alone((weights / "classification.onnx").string()),
          recognition_alone((weights / "recognition.onnx").string()) {}

    kavo::Detection detection;
    kavo::Classification classification;
    kavo::RecognitionEn recognition;
    kavo::bench::ModelRunner detection_alone;
    kavo::bench::ModelRunner classification_alone;
    kavo::bench::ModelRunner recognition_alone;
};

// The model alone, and the box extraction, on the detector's input for `rgb`.
std::vector<kavo::Box> detection_steps(Models& m, const cv::Mat& rgb, nlohmann::json& t) {
    auto start = Clock::now();
    kavo::bench::DetectionInput input = kavo::bench::detection_input(m.detection, rgb);
    t["det_pre"] = seconds_since(start);
    start = Clock::now();
    Ort::Value map_output = m.detection_alone.run(input.data, {1, 3, input.height, input.width});
    t["det_model"] = seconds_since(start);
    const cv::Mat pred = kavo::bench::probability_map(map_output);
    start = Clock::now();
    std::vector<kavo::Box> boxes = kavo::bench::boxes_from_map(m.detection, pred, rgb.cols, rgb.rows);
    t["det_boxes"] = seconds_since(start);
    return boxes;
}

void classification_steps(Models& m, const std::vector<cv::Mat>& crops, nlohmann::json& t) {
    double model = 0.0;
    for (const auto& batch : kavo::bench::ratio_batches(crops)) {
        std::vector<float> data = kavo::bench::classification_batch(crops, batch);
        const auto start = Clock::now();
        m.classification_alone.run(data, {static_cast<int64_t>(batch.size()), 3, 48, 192});
        model += seconds_since(start);
    }
    t["cls_model"] = model;
}

void recognition_steps(Models& m, const std::vector<cv::Mat>& crops, nlohmann::json& t) {
    double pre = 0.0;
    double model = 0.0;
    double decode = 0.0;
    for (const auto& batch : kavo::bench::ratio_batches(crops)) {
        auto start = Clock::now();
        const int width = kavo::bench::recognition_width(m.recognition, crops, batch);
        std::vector<float> data = kavo::bench::recognition_batch(m.recognition, crops, batch, width);
        pre += seconds_since(start);
        start = Clock::now();
        Ort::Value scores = m.recognition_alone.run(data, {static_cast<int64_t>(batch.size()), 3, 48, width});
        model += seconds_since(start);
        const std::vector<int64_t> shape = kavo::runtime::shape_of(scores);
        const int steps = static_cast<int>(shape.at(1));
        const size_t stride = static_cast<size_t>(steps) * static_cast<size_t>(shape.at(2));
        const float* values = kavo::runtime::float_output(scores, batch.size() * stride, "recognition model");
        start = Clock::now();
        for (size_t k = 0; k < batch.size(); ++k) {
            m.recognition.decoder.decode_single(values + k * stride, steps);
        }
        decode += seconds_since(start);
    }
    t["rec_pre"] = pre;
    t["rec_model"] = model;
    t["rec_decode"] = decode;
}

// Runs `a` then `b`, or `b` then `a`, with a pause between.
template <typename A, typename B>
void in_order(bool a_first, A&& a, B&& b) {
    if (a_first) {
        a();
        settle();
        b();
    } else {
        b();
        settle();
        a();
    }
    settle();
}

// One pass over `file`. `wrapper_first` decides whether each wrapper runs before
// or after its step-by-step copy; profiles alternate it so that neither side
// always gets the warmer caches.
nlohmann::json profile(Models& m, const std::string& file, bool wrapper_first) {
    nlohmann::json t;
    t["file"] = file;

    auto start = Clock::now();
    const cv::Mat bgr = cv::imread(file, cv::IMREAD_COLOR);
    if (bgr.empty()) {
        throw std::runtime_error("Cannot read image: " + file);
    }
    cv::Mat canvas = bgr.clone();
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    t["decode"] = seconds_since(start);

    std::vector<kavo::Box> boxes;
    std::vector<kavo::Box> replica_boxes;
    in_order(
        wrapper_first,
        [&] {
            const auto begin = Clock::now();
            boxes = m.detection(rgb);
            t["det_total"] = seconds_since(begin);
        },
        [&] { replica_boxes = detection_steps(m, rgb, t); });
    if (replica_boxes != boxes) {
        throw std::runtime_error("the step-by-step detector disagrees with Detection on " + file);
    }

    start = Clock::now();
    const std::vector<kavo::Polygon> polygons = kavo::sort_polygon(kavo::bench::to_polygons(boxes));
    std::vector<cv::Mat> crops;
    crops.reserve(polygons.size());
    for (const kavo::Polygon& polygon : polygons) {
        crops.push_back(kavo::crop_image(rgb, polygon));
    }
    t["crop"] = seconds_since(start);
    t["regions"] = polygons.size();

    start = Clock::now();
    for (const kavo::Polygon& polygon : polygons) {
        kavo::draw_outline(canvas, polygon);
    }
    double annotate = seconds_since(start);

    // The classifier turns crops in place; its copy needs them as they were.
    std::vector<cv::Mat> unturned;
    for (const cv::Mat& crop : crops) {
        unturned.push_back(crop.clone());
    }
    in_order(
        wrapper_first,
        [&] {
            const auto begin = Clock::now();
            m.classification(crops);
            t["cls_total"] = seconds_since(begin);
        },
        [&] { classification_steps(m, unturned, t); });

    std::vector<std::string> texts;
    in_order(
        wrapper_first,
        [&] {
            const auto begin = Clock::now();
            texts = m.recognition(crops).first;
            t["rec_total"] = seconds_since(begin);
        },
        [&] { recognition_steps(m, crops, t); });

    start = Clock::now();
    for (size_t i = 0; i < polygons.size(); ++i) {
        kavo::draw_label(canvas, polygons[i], texts[i]);
    }
    annotate += seconds_since(start);
    t["annotate"] = annotate;
    return t;
}

// What the engine's extract spends: the wrappers' totals and the steps between them.
double engine_total(const nlohmann::json& t) {
    double total = 0.0;
    for (const char* key : {"decode", "det_total", "crop", "cls_total", "rec_total", "annotate"}) {
        total += t[key].get<double>();
    }
    return total;
}

}  // namespace

// Per stage, the fastest of several profiles of one image.
nlohmann::json fastest(const std::vector<nlohmann::json>& runs) {
    nlohmann::json best = runs.front();
    for (const nlohmann::json& run : runs) {
        for (auto& [key, value] : best.items()) {
            if (value.is_number_float()) {
                value = std::min(value.get<double>(), run[key].get<double>());
            }
        }
    }
    best["total"] = engine_total(best);
    return best;
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int repeat = 1;
    if (args.size() >= 2 && args[0] == "--repeat") {
        repeat = std::max(1, std::stoi(args[1]));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 2) {
        std::cerr << "usage: " << argv[0] << " [--repeat N] WEIGHTS_DIR IMAGE...\n";
        return 2;
    }
    try {
        kavo::runtime::init_api();
        Models models(args[0]);
        profile(models, args[1], true);  // warm-up
        for (size_t i = 1; i < args.size(); ++i) {
            std::vector<nlohmann::json> runs;
            for (int r = 0; r < repeat; ++r) {
                runs.push_back(profile(models, args[i], r % 2 == 0));
            }
            std::cout << fastest(runs).dump() << '\n' << std::flush;
        }
    } catch (const std::exception& e) {
        std::cerr << "kavo_stage_profile: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
