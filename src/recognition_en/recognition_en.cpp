#include "kavo/recognition_en.h"

#include <stdexcept>

#include "kavo/model_session.h"

namespace kavo {

RecognitionEn::RecognitionEn(const std::string& model_path)
    : env(runtime::make_env("RecognitionEn")),
      session(runtime::open_session(env, model_path)),
      input_name(runtime::input_name(session, 0)) {}

std::pair<std::vector<std::string>, std::vector<std::vector<float>>> RecognitionEn::operator()(
    const std::vector<cv::Mat>&) {
    throw std::logic_error("RecognitionEn is not built yet");
}
std::vector<float> RecognitionEn::preprocess_single(const cv::Mat&, int) const {
    throw std::logic_error("not built yet");
}

}  // namespace kavo
