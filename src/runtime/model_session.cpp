/*
 * Wraps the ONNX Runtime calls the recognizers share: start-up, opening models, describing their
 * inputs, building tensors, running and checking outputs. init_api has to succeed first, because
 * the other wrappers go through the API table it installs. After that an environment is made,
 * sessions are opened on it, and caller-owned buffers are wrapped as tensors and passed to run.
 * Failures surface as exceptions, with shapes and element types spelled out where an output is
 * checked.
 */
#include "kavo/model_session.h"

#include <sstream>
#include <stdexcept>

namespace kavo::runtime {

void init_api() {
    const OrtApi* api = OrtGetApiBase()->GetApi(api_version);
    // GetApi returns null when the loaded library is too old for the requested version; stopping
    // here prevents later calls through a null table.
    if (api == nullptr) {
        throw std::runtime_error("ONNX Runtime " + std::string(OrtGetApiBase()->GetVersionString()) +
                                 " does not provide API version " + std::to_string(api_version));
    }
    Ort::InitApi(api);
}

Ort::Env make_env(const char* log_id) {
    // Ort::Env also sets the C++ language projection on the new environment.
    return Ort::Env(ORT_LOGGING_LEVEL_WARNING, log_id);
}

Ort::Session open_session(const Ort::Env& env, const std::string& model_path) {
    Ort::SessionOptions options;  // released when this function returns
    return Ort::Session(env, model_path.c_str(), options);
}

std::string input_name(const Ort::Session& session, size_t index) {
    Ort::AllocatorWithDefaultOptions allocator;
    Ort::AllocatedStringPtr name = session.GetInputNameAllocated(index, allocator);
    // The runtime's string is freed when name goes out of scope, so the caller gets a copy.
    return std::string(name.get());
}

std::vector<int64_t> input_shape(const Ort::Session& session, size_t index) {
    // Kept in a variable because the tensor information read from it is a view that does not own
    // its data.
    Ort::TypeInfo info = session.GetInputTypeInfo(index);
    return info.GetTensorTypeAndShapeInfo().GetShape();
}

Ort::MemoryInfo cpu_memory_info() {
    return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
}

// The tensor borrows data: the caller keeps the buffer alive and in place as long as the tensor is
// used, and count must cover the product of shape.
Ort::Value float_tensor(const Ort::MemoryInfo& memory, float* data, size_t count,
                        const std::vector<int64_t>& shape) {
    return Ort::Value::CreateTensor<float>(memory, data, count, shape.data(), shape.size());
}

Ort::Value int64_tensor(const Ort::MemoryInfo& memory, int64_t* data, size_t count,
                        const std::vector<int64_t>& shape) {
    return Ort::Value::CreateTensor<int64_t>(memory, data, count, shape.data(), shape.size());
}

Ort::Value run(Ort::Session& session, const std::vector<const char*>& input_names,
               const std::vector<Ort::Value>& inputs, const char* output_name) {
    std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, input_names.data(),
                                                  inputs.data(), inputs.size(), &output_name, 1);
    // Exactly one output is requested, so front() is the whole result. Ort::Value cannot be
    // copied, hence the move.
    return std::move(outputs.front());
}

std::vector<int64_t> shape_of(const Ort::Value& value) {
    return value.GetTensorTypeAndShapeInfo().GetShape();
}

// Gives text such as [6, 3, 48, 320], or [] for a shape without dimensions.
std::string describe_shape(const std::vector<int64_t>& shape) {
    std::ostringstream out;
    out << '[';
    for (size_t i = 0; i < shape.size(); ++i) {
        out << (i ? ", " : "") << shape[i];
    }
    out << ']';
    return out.str();
}

// The returned pointer belongs to value and is valid no longer than it. The type is checked before
// the count, since the data would otherwise be read as the wrong type.
const float* float_output(Ort::Value& value, size_t min_count, const std::string& what) {
    Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw std::runtime_error(what + " output is not a float tensor (element type " +
                                 std::to_string(static_cast<int>(info.GetElementType())) + ", shape " +
                                 describe_shape(info.GetShape()) + ")");
    }
    const size_t count = info.GetElementCount();
    if (count < min_count) {
        throw std::runtime_error(what + " output of shape " + describe_shape(info.GetShape()) + " holds " +
                                 std::to_string(count) + " values, expected at least " +
                                 std::to_string(min_count));
    }
    return value.GetTensorMutableData<float>();
}

}  // namespace kavo::runtime
