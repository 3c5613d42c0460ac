#include "kavo/classification.h"

#include <stdexcept>

#include "kavo/model_session.h"

namespace kavo {

Classification::Classification(const std::string& model_path)
    : env(runtime::make_env("Classification")),
      session(runtime::open_session(env, model_path)),
      input_name(runtime::input_name(session, 0)) {}

std::vector<std::pair<std::string, float>> Classification::operator()(std::vector<cv::Mat>&) {
    throw std::logic_error("Classification is not built yet");
}
std::vector<float> Classification::preprocess_single(const cv::Mat&) { throw std::logic_error("not built yet"); }

}  // namespace kavo
