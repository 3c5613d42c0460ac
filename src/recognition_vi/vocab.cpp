#include "kavo/vocab.h"

#include <stdexcept>

namespace kavo {

Vocab::Vocab(const std::string&) { throw std::logic_error("Vocab is not built yet"); }
std::string Vocab::decode(const std::vector<int>&) const { throw std::logic_error("not built yet"); }
std::vector<std::string> Vocab::batch_decode(const std::vector<std::vector<int>>&) const {
    throw std::logic_error("not built yet");
}

}  // namespace kavo
