// The real weights folder: each model opens through the session layer and one
// run on a small input gives finite values of the engine's expected shape.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo/model_session.h"
#include "test_support.h"

namespace {

struct RunResult {
    std::vector<int64_t> shape;
    std::vector<float> values;
};

// Opens `file` of the weights folder and runs it once on `input` of `shape`.
RunResult run_model(const std::string& file, const std::vector<int64_t>& shape, std::vector<float> input) {
    const std::string dir = kavo::test::weights_dir();
    if (dir.empty()) {
        ADD_FAILURE() << "weights folder not built (no detection.onnx); run scripts/weights.sh";
        return {};
    }
    Ort::Env env = kavo::runtime::make_env("RealWeightsTest");
    Ort::Session session = kavo::runtime::open_session(env, (std::filesystem::path(dir) / file).string());
    const std::string name = kavo::runtime::input_name(session, 0);
    Ort::MemoryInfo memory = kavo::runtime::cpu_memory_info();
    std::vector<Ort::Value> inputs;
    inputs.push_back(kavo::runtime::float_tensor(memory, input.data(), input.size(), shape));
    Ort::Value output = kavo::runtime::run(session, {name.c_str()}, inputs, "output");
    RunResult result;
    result.shape = kavo::runtime::shape_of(output);
    size_t count = 1;
    for (int64_t d : result.shape) count *= static_cast<size_t>(d > 0 ? d : 0);
    const float* data = kavo::runtime::float_output(output, count, file);
    result.values.assign(data, data + count);
    return result;
}

// A light page with a dark bar across it, normalised roughly as the wrappers do.
std::vector<float> bar_image(int64_t height, int64_t width) {
    std::vector<float> image(static_cast<size_t>(3 * height * width), 1.0f);
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = height / 3; y < 2 * height / 3; ++y) {
            for (int64_t x = width / 8; x < 7 * width / 8; ++x) {
                image[static_cast<size_t>((c * height + y) * width + x)] = -1.0f;
            }
        }
    }
    return image;
}

bool all_finite(const std::vector<float>& values) {
    for (float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

TEST(WeightsFolder, DetectionGivesOneChannelProbabilityMap) {
    const RunResult r = run_model("detection.onnx", {1, 3, 64, 96}, bar_image(64, 96));
    ASSERT_FALSE(r.shape.empty());
    ASSERT_EQ(r.shape, (std::vector<int64_t>{1, 1, 64, 96})) << kavo::runtime::describe_shape(r.shape);
    ASSERT_TRUE(all_finite(r.values));
    for (float v : r.values) {
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
    }
}

TEST(WeightsFolder, ClassificationGivesLogProbabilitiesOfTwoClasses) {
    const RunResult r = run_model("classification.onnx", {1, 3, 48, 192}, bar_image(48, 192));
    ASSERT_FALSE(r.shape.empty());
    ASSERT_EQ(r.shape, (std::vector<int64_t>{1, 2})) << kavo::runtime::describe_shape(r.shape);
    ASSERT_TRUE(all_finite(r.values));
    // The model's own probabilities come back through exp, so they sum to one.
    EXPECT_NEAR(std::exp(r.values[0]) + std::exp(r.values[1]), 1.0f, 1e-4f);
}

TEST(WeightsFolder, RecognitionGivesLogScoresOfTheEnglishTable) {
    const int64_t width = 320;
    const RunResult r = run_model("recognition.onnx", {1, 3, 48, width}, bar_image(48, width));
    ASSERT_FALSE(r.shape.empty());
    ASSERT_EQ(r.shape.size(), 3u) << kavo::runtime::describe_shape(r.shape);
    ASSERT_EQ(r.shape[0], 1);
    ASSERT_GT(r.shape[1], 0);
    ASSERT_EQ(r.shape[2], 97);
    ASSERT_TRUE(all_finite(r.values));
    const size_t steps = static_cast<size_t>(r.shape[1]);
    for (size_t t = 0; t < steps; ++t) {
        const float* row = r.values.data() + t * 97;
        // Entries 95 and 96 are the same space class; count it once.
        EXPECT_EQ(row[95], row[96]) << "step " << t;
        float total = 0.0f;
        for (size_t k = 0; k < 96; ++k) total += std::exp(row[k]);
        EXPECT_LE(total, 1.0f + 1e-4f) << "step " << t;
        EXPECT_GT(total, 0.0f) << "step " << t;
    }
}

}  // namespace
