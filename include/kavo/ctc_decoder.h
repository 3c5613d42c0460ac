#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kavo {

// Greedy CTC decoding over the built-in 97-class English table.
class CTCDecoder {
public:
    CTCDecoder();

    // `scores`: steps x 97 floats, row-major. Returns the text and, per emitted
    // character, its softmax probability.
    std::pair<std::string, std::vector<float>> decode_single(const float* scores, int steps) const;

    std::vector<std::string> characters;
};

}  // namespace kavo
