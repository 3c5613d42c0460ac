#include "kavo/detection.h"

#include <stdexcept>

#include "kavo/model_session.h"

namespace kavo {

Detection::Detection(const std::string& model_path)
    : env(runtime::make_env("Detection")),
      session(runtime::open_session(env, model_path)),
      input_name(runtime::input_name(session, 0)) {}

std::vector<Box> Detection::operator()(const cv::Mat&) {
    throw std::logic_error("Detection is not built yet");
}

cv::Mat Detection::resize(const cv::Mat&) const { throw std::logic_error("not built yet"); }
cv::Mat Detection::zero_pad(const cv::Mat&) { throw std::logic_error("not built yet"); }

}  // namespace kavo
