// The session layer: opening models, running them, and how failures surface.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "kavo/model_session.h"
#include "test_support.h"

namespace {

using namespace kavo;

// Runs a model with input "x" over `input`, asking for "output".
Ort::Value run_on(Ort::Session& session, std::vector<float>& input, const std::vector<int64_t>& shape) {
    // The CPU memory description tells the runtime where the caller's buffer lives.
    const Ort::MemoryInfo memory = runtime::cpu_memory_info();
    std::vector<Ort::Value> inputs;
    // The tensor borrows the vector's storage, so `input` must stay alive and must not be resized
    // until run returns. Ort::Value can be moved but not copied, which is why it is pushed into a
    // vector and not listed in braces.
    inputs.push_back(runtime::float_tensor(memory, input.data(), input.size(), shape));
    return runtime::run(session, {"x"}, inputs, "output");
}

TEST(ModelSession, OpensAModelAndReadsItsInputName) {
    Ort::Env env = runtime::make_env("Test");
    Ort::Session session = runtime::open_session(env, test::model_path("detection_empty.onnx"));
    EXPECT_EQ(runtime::input_name(session, 0), "x");
    // A -1 is a dimension the model leaves open. Only the 3 channels are fixed, so the same model
    // can be fed 4 x 5 and 2 x 2 images below.
    EXPECT_EQ(runtime::input_shape(session, 0), (std::vector<int64_t>{-1, 3, -1, -1}));
}

struct BadModelCase {
    const char* file;
    const char* message_part;  // what the runtime's message must mention
};

class UnopenableModel : public ::testing::TestWithParam<BadModelCase> {};

TEST_P(UnopenableModel, ThrowsTheRuntimesException) {
    Ort::Env env = runtime::make_env("Test");
    try {
        runtime::open_session(env, test::model_path(GetParam().file));
        // FAIL returns from the test body and does not throw by default, so the handler below does
        // not swallow it.
        FAIL() << "opening " << GetParam().file << " should throw";
    } catch (const Ort::Exception& e) {
        // Both cases search for the file name, so the message has to say which file failed while
        // the rest of the runtime's wording stays free.
        EXPECT_NE(std::string(e.what()).find(GetParam().message_part), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, UnopenableModel,
                         ::testing::Values(BadModelCase{"no_such_model.onnx", "no_such_model.onnx"},
                                           BadModelCase{"not_a_model.onnx", "not_a_model.onnx"}));

TEST(ModelSession, RunsOverACallerOwnedBufferAndReturnsOutput) {
    Ort::Env env = runtime::make_env("Test");
    Ort::Session session = runtime::open_session(env, test::model_path("detection_empty.onnx"));
    // The element count must equal the product of the shape: 1 * 3 * 4 * 5 = 60.
    std::vector<float> input(3 * 4 * 5, 7.0f);
    Ort::Value output = run_on(session, input, {1, 3, 4, 5});
    EXPECT_EQ(runtime::shape_of(output), (std::vector<int64_t>{1, 1, 4, 5}));
    // The shape 1 x 1 x 4 x 5 holds exactly 20 values, so this request meets the minimum at its
    // boundary, and the loop reads no further.
    const float* data = runtime::float_output(output, 20, "Test");
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(data[i], 0.0f);
    }
    // The tensor wraps the buffer: the input is left as it was.
    EXPECT_EQ(input.front(), 7.0f);
}

TEST(ModelSession, MissingOutputNameFailsOnlyWhenRun) {
    Ort::Env env = runtime::make_env("Test");
    // Opening stays outside EXPECT_THROW: an exception here would fail the test, which pins the
    // error to the run and not to loading.
    Ort::Session session = runtime::open_session(env, test::model_path("detection_wrong_output_name.onnx"));
    std::vector<float> input(3 * 32 * 32, 0.0f);
    EXPECT_THROW(run_on(session, input, {1, 3, 32, 32}), Ort::Exception);
}

TEST(ModelSession, FloatOutputRefusesTooFewValues) {
    Ort::Env env = runtime::make_env("Test");
    Ort::Session session = runtime::open_session(env, test::model_path("detection_empty.onnx"));
    std::vector<float> input(3 * 2 * 2, 0.0f);
    Ort::Value output = run_on(session, input, {1, 3, 2, 2});
    try {
        // A 1 x 1 x 2 x 2 output holds 4 values, so asking for 5 misses by one.
        runtime::float_output(output, 5, "Probe");
        FAIL() << "expected a size error";
    } catch (const std::runtime_error& e) {
        // The label passed in opens the message.
        EXPECT_STREQ(e.what(), "Probe output of shape [1, 1, 2, 2] holds 4 values, expected at least 5");
    }
}

TEST(ModelSession, DescribesShapes) {
    EXPECT_EQ(runtime::describe_shape({}), "[]");
    // Open dimensions are printed as -1 and not rejected.
    EXPECT_EQ(runtime::describe_shape({1, -1, 97}), "[1, -1, 97]");
}

}  // namespace
