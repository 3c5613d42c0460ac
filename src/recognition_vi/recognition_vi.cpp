#include "kavo/recognition_vi.h"

#include <stdexcept>

#include "kavo/model_session.h"

namespace kavo {

RecognitionVi::RecognitionVi(const std::string& encoder_path, const std::string& decoder_path,
                             const std::string& vocab_path)
    : env(runtime::make_env("RecognitionVi")),
      encoder_session(runtime::open_session(env, encoder_path)),
      decoder_session(runtime::open_session(env, decoder_path)),
      vocab(vocab_path) {}

std::pair<std::vector<std::string>, std::vector<float>> RecognitionVi::operator()(const std::vector<cv::Mat>&) {
    throw std::logic_error("RecognitionVi is not built yet");
}
std::vector<float> RecognitionVi::preprocess(const cv::Mat&, int&, int&) const {
    throw std::logic_error("not built yet");
}
std::pair<int, int> RecognitionVi::compute_size(int, int, int, int, int) { throw std::logic_error("not built yet"); }

}  // namespace kavo
