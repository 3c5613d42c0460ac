#pragma once

// The one way every model wrapper opens and runs an ONNX model on the CPU.
// All runtime failures surface as Ort::Exception.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace kavo::runtime {

// Runtime API version the system is written against.
constexpr uint32_t api_version = 21;

// Fetches the runtime's function table for api_version; call once before any
// other function here. Throws std::runtime_error if the runtime cannot supply it.
void init_api();

// Environment at warning level with the wrapper's class name as log id.
Ort::Env make_env(const char* log_id);

// CPU session over a model file with default options.
Ort::Session open_session(const Ort::Env& env, const std::string& model_path);

// Name of the model input at `index`, copied out of the runtime's allocator.
std::string input_name(const Ort::Session& session, size_t index);

// Declared dimensions of input `index` (negative for dynamic ones).
std::vector<int64_t> input_shape(const Ort::Session& session, size_t index);

Ort::MemoryInfo cpu_memory_info();

// Tensors over caller-owned buffers; nothing is copied, so the buffer must
// outlive the returned value.
Ort::Value float_tensor(const Ort::MemoryInfo& memory, float* data, size_t count,
                        const std::vector<int64_t>& shape);
Ort::Value int64_tensor(const Ort::MemoryInfo& memory, int64_t* data, size_t count,
                        const std::vector<int64_t>& shape);

// Runs the session on named inputs and returns the one output asked for.
Ort::Value run(Ort::Session& session, const std::vector<const char*>& input_names,
               const std::vector<Ort::Value>& inputs, const char* output_name);

// Dimensions of a tensor value.
std::vector<int64_t> shape_of(const Ort::Value& value);

// Shape rendered as "[1, 3, 48, 320]" for error messages.
std::string describe_shape(const std::vector<int64_t>& shape);

// Float data of an output tensor after checking that it holds 32-bit floats
// and at least `min_count` of them. `what` names the model in the error.
const float* float_output(Ort::Value& value, size_t min_count, const std::string& what);

}  // namespace kavo::runtime
