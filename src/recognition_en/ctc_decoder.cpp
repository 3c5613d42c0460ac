#include "kavo/ctc_decoder.h"

#include <stdexcept>

namespace kavo {

CTCDecoder::CTCDecoder() {}
std::pair<std::string, std::vector<float>> CTCDecoder::decode_single(const float*, int) const {
    throw std::logic_error("not built yet");
}

}  // namespace kavo
