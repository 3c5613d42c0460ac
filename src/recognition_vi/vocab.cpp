#include "kavo/vocab.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kavo {

namespace {

constexpr int sos_id = 1;
constexpr int eos_id = 2;

bool is_special(const std::string& token) {
    return token == "<pad>" || token == "<sos>" || token == "<eos>" || token == "<mask>";
}

}  // namespace

Vocab::Vocab(const std::string& path) {
    std::ifstream stream(path);
    if (!stream.is_open()) {
        throw std::runtime_error("Cannot open vocab file: " + path);
    }
    // Non-const on purpose: operator[] turns a null root into an object and inserts
    // missing keys as null, so every wrong file fails in the conversions below
    // with the library's own type error.
    nlohmann::json document = nlohmann::json::parse(stream);
    const std::vector<std::string> chars = document["chars"].get<std::vector<std::string>>();
    const nlohmann::json& size = document["total_vocab_size"];
    // Converting a float outside the int range is undefined behaviour, not truncation.
    if (size.is_number_float()) {
        const double value = size.get<double>();
        if (!(value > -2147483649.0 && value < 2147483648.0)) {
            throw std::runtime_error("total_vocab_size does not fit a 32-bit int: " + size.dump());
        }
    }
    total_vocab_size = size.get<int>();

    id_to_token[0] = "<pad>";
    id_to_token[1] = "<sos>";
    id_to_token[2] = "<eos>";
    id_to_token[3] = "<mask>";
    const int n = static_cast<int>(chars.size());
    for (int i = 0; i < n; ++i) {
        id_to_token[4 + i] = chars[static_cast<size_t>(i)];
    }
}

std::string Vocab::decode(const std::vector<int>& ids) const {
    const size_t n = ids.size();
    if (n == 0) {
        return {};
    }
    size_t start = 0;
    for (size_t p = 0; p < n; ++p) {
        if (ids[p] == sos_id) {
            start = p + 1;
            break;
        }
    }
    if (start == n) {
        return {};
    }
    size_t stop = n;
    for (size_t q = start; q < n; ++q) {
        if (ids[q] == eos_id) {
            stop = q;
            break;
        }
    }
    std::string text;
    for (size_t i = start; i < stop; ++i) {
        const auto entry = id_to_token.find(ids[i]);
        if (entry == id_to_token.end() || is_special(entry->second)) {
            continue;
        }
        text += entry->second;
    }
    return text;
}

std::vector<std::string> Vocab::batch_decode(const std::vector<std::vector<int>>& batch) const {
    std::vector<std::string> texts;
    texts.reserve(batch.size());
    for (const std::vector<int>& ids : batch) {
        texts.push_back(decode(ids));
    }
    return texts;
}

}  // namespace kavo
