/*
 * Turns rows of class scores into text by greedy CTC decoding. The constructor lays out the table
 * from class id to character, with id 0 as the blank. decode_single picks the best class of each
 * row and looks it up there, and it also takes the table's size as the row length, so table and
 * model must agree.
 */
#include "kavo/ctc_decoder.h"

#include <cmath>

namespace kavo {

CTCDecoder::CTCDecoder() {
    characters.reserve(97);
    characters.emplace_back("blank");
    // 1..79: '0' (0x30) up to '~' (0x7E); 80..94: '!' (0x21) up to '/' (0x2F).
    for (int index = 1; index <= 79; ++index) {
        characters.emplace_back(1, static_cast<char>(index + 47));
    }
    for (int index = 80; index <= 94; ++index) {
        characters.emplace_back(1, static_cast<char>(index - 47));
    }
    // The space has two class ids.
    characters.emplace_back(" ");
    characters.emplace_back(" ");
}

std::pair<std::string, std::vector<float>> CTCDecoder::decode_single(const float* scores, int steps) const {
    std::pair<std::string, std::vector<float>> result;
    if (steps <= 0) {
        return result;
    }
    const size_t classes = characters.size();
    int prev = -1;
    for (int t = 0; t < steps; ++t) {
        const float* row = scores + static_cast<size_t>(t) * classes;

        // First maximum wins ties.
        size_t best = 0;
        for (size_t j = 1; j < classes; ++j) {
            if (row[j] > row[best]) {
                best = j;
            }
        }
        const int k = static_cast<int>(best);
        if (k == 0) {
            // Forgetting the last character lets doubled letters through: classes 5, 0, 5 emit
            // twice, while 5, 5 emits once.
            prev = 0;
            continue;
        }
        if (k == prev) {
            continue;
        }

        // Softmax of the winner, only for rows that emit.
        const float top = row[best];
        float sum = 0.0f;
        for (size_t j = 0; j < classes; ++j) {
            // Subtracting the maximum keeps each exponent at or below 0, so large scores cannot
            // overflow exp.
            sum += std::exp(row[j] - top);
        }
        result.first += characters[best];
        result.second.push_back(std::exp(top - top) / sum);
        prev = k;
    }
    return result;
}

}  // namespace kavo
