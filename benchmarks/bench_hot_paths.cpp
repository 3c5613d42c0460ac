// Timing of the code around the model runs, on real data: a page's probability
// map from the real detector, its crops, and real recognizer scores.
//
//   kavo_bench_hot_paths WEIGHTS_DIR PAGE_IMAGE [REPEATS]
//
// PAGE_IMAGE should be 1920 x 1088 (or any size the detector scales to 960 x 544).
// Each case runs REPEATS times (default 50); min and median are printed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kavo/classification.h"
#include "kavo/ctc_decoder.h"
#include "kavo/detection.h"
#include "kavo/model_session.h"
#include "kavo/reading_order.h"
#include "kavo/recognition_en.h"
#include "pipeline_steps.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping work whose result is unused.
volatile size_t sink = 0;

// Runs the body once per repeat, sorts the times and prints the fastest and the median. The item
// count only scales the last column; it doesn't change how often the body runs. At least one
// repeat is required, because an empty list would have no front or middle element to read.
void measure(const std::string& name, size_t items, int repeats, const std::function<size_t()>& body) {
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(repeats));
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        sink = sink + body();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // With an even count this is the upper of the two middle times: 50 samples give index 25, the
    // 26th fastest.
    const double median = ms[ms.size() / 2];
    // The last column turns milliseconds into microseconds per item: a median of 2 ms over 40
    // items prints 50. A page without regions divides by 1 instead of 0.
    std::printf("%-42s %6zu %10.3f %10.3f %12.2f\n", name.c_str(), items, ms.front(), median,
                1000.0 * median / static_cast<double>(std::max<size_t>(items, 1)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " WEIGHTS_DIR PAGE_IMAGE [REPEATS]\n";
        return 2;
    }
    try {
        const std::filesystem::path weights = argv[1];
        // Zero and negative counts become 1, which measure relies on. Text that isn't a number
        // makes std::stoi throw, and the handler below turns that into exit code 1.
        const int repeats = argc > 3 ? std::max(1, std::stoi(argv[3])) : 50;
        // Has to come before the wrappers and runners are built, since their constructors already
        // call the runtime.
        kavo::runtime::init_api();
        kavo::Detection detection((weights / "detection.onnx").string());
        kavo::RecognitionEn recognition((weights / "recognition.onnx").string());
        // Detection keeps its session private and returns finished boxes, so raw model outputs
        // come from separate sessions over the same files.
        kavo::bench::ModelRunner detector((weights / "detection.onnx").string());
        kavo::bench::ModelRunner recognizer((weights / "recognition.onnx").string());

        const cv::Mat bgr = cv::imread(argv[2], cv::IMREAD_COLOR);
        if (bgr.empty()) {
            throw std::runtime_error(std::string("Cannot read image: ") + argv[2]);
        }
        cv::Mat rgb;
        // OpenCV loads colour images as BGR, while Detection and its per-channel means expect RGB.
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);

        kavo::bench::DetectionInput input = kavo::bench::detection_input(detection, rgb);
        Ort::Value output = detector.run(input.data, {1, 3, input.height, input.width});
        const cv::Mat pred = kavo::bench::probability_map(output);
        cv::Mat binary;
        cv::Mat bitmap;
        // The bitmap is prepared once here so that the box extraction case below times neither the
        // threshold nor the conversion. The comparison is strict: a pixel equal to the threshold
        // becomes 0, one above it becomes 1 and then 255.
        cv::threshold(pred, binary, detection.binarize_threshold, 1.0, cv::THRESH_BINARY);
        binary.convertTo(bitmap, CV_8U, 255.0);

        const std::vector<kavo::Box> boxes = kavo::bench::boxes_from_map(detection, pred, rgb.cols, rgb.rows);
        const std::vector<kavo::Polygon> polygons = kavo::sort_polygon(kavo::bench::to_polygons(boxes));
        std::vector<cv::Mat> crops;
        for (const kavo::Polygon& polygon : polygons) {
            crops.push_back(kavo::crop_image(rgb, polygon));
        }
        // Batches hold indices into crops, so the crops themselves stay in reading order.
        const auto batches = kavo::bench::ratio_batches(crops);

        // Real recognizer scores for every crop, kept for the decoder case.
        std::vector<std::vector<float>> scores;
        // Time steps per entry of scores, pushed together with it so that both share an index.
        // Batches may differ in width and therefore in step count. The entries follow batch order,
        // not crop order.
        std::vector<int> steps;
        for (const auto& batch : batches) {
            const int width = kavo::bench::recognition_width(recognition, crops, batch);
            std::vector<float> data = kavo::bench::recognition_batch(recognition, crops, batch, width);
            Ort::Value out = recognizer.run(data, {static_cast<int64_t>(batch.size()), 3, 48, width});
            const std::vector<int64_t> shape = kavo::runtime::shape_of(out);
            // Floats belonging to one crop, steps times classes: 40 steps over 97 classes would be
            // 3880, so crop 2 of the batch would start at float 7760.
            const size_t stride = static_cast<size_t>(shape.at(1) * shape.at(2));
            const float* values = kavo::runtime::float_output(out, batch.size() * stride, "recognition model");
            for (size_t k = 0; k < batch.size(); ++k) {
                // Copied because the values live in a buffer owned by the output tensor, which is
                // destroyed at the end of this iteration.
                scores.emplace_back(values + k * stride, values + (k + 1) * stride);
                steps.push_back(static_cast<int>(shape.at(1)));
            }
        }

        std::printf("page %s: %d x %d, probability map %d x %d, %zu regions, %d repeats\n\n", argv[2], rgb.cols,
                    rgb.rows, pred.cols, pred.rows, polygons.size(), repeats);
        std::printf("%-42s %6s %10s %10s %12s\n", "case", "items", "min ms", "median ms", "us / item");

        measure("Detection preprocessing (resize, normalise)", 1, repeats,
                [&] { return kavo::bench::detection_input(detection, rgb).data.size(); });
        // Both matrices are created inside the body, so each repeat pays for their allocation as
        // well.
        measure("binarize map (threshold, convert)", 1, repeats, [&] {
            cv::Mat b, u;
            cv::threshold(pred, b, detection.binarize_threshold, 1.0, cv::THRESH_BINARY);
            b.convertTo(u, CV_8U, 255.0);
            return static_cast<size_t>(u.total());
        });
        // Times the extraction alone. The per-item figure divides by the boxes that remain after
        // filter_polygon, which was applied during setup.
        measure("Detection::boxes_from_bitmap", boxes.size(), repeats,
                [&] { return detection.boxes_from_bitmap(pred, bitmap, rgb.cols, rgb.rows).size(); });
        // The conversion to polygons is part of the timed body, so every repeat sorts a fresh list
        // in the detector's order rather than one already sorted.
        measure("sort_polygon", polygons.size(), repeats,
                [&] { return kavo::sort_polygon(kavo::bench::to_polygons(boxes)).size(); });
        measure("crop_image", polygons.size(), repeats, [&] {
            size_t pixels = 0;
            for (const kavo::Polygon& polygon : polygons) {
                pixels += kavo::crop_image(rgb, polygon).total();
            }
            return pixels;
        });
        measure("Classification::preprocess_single", crops.size(), repeats, [&] {
            size_t n = 0;
            for (const cv::Mat& crop : crops) {
                n += kavo::Classification::preprocess_single(crop).size();
            }
            return n;
        });
        // The batch width is worked out inside the timed body, and each crop is prepared at the
        // width of its own batch. Joining the results into one batch tensor is not included.
        measure("RecognitionEn::preprocess_single", crops.size(), repeats, [&] {
            size_t n = 0;
            for (const auto& batch : batches) {
                const int width = kavo::bench::recognition_width(recognition, crops, batch);
                for (size_t index : batch) {
                    n += recognition.preprocess_single(crops[index], width).size();
                }
            }
            return n;
        });
        // Decodes the stored scores one crop at a time, so no model run falls inside the timing.
        measure("CTCDecoder::decode_single", scores.size(), repeats, [&] {
            size_t n = 0;
            for (size_t i = 0; i < scores.size(); ++i) {
                n += recognition.decoder.decode_single(scores[i].data(), steps[i]).first.size();
            }
            return n;
        });
    } catch (const std::exception& e) {
        std::cerr << "kavo_bench_hot_paths: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
