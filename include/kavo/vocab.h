#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace kavo {

// Token table of the Vietnamese recognizer, loaded from "vocab.json".
class Vocab {
public:
    explicit Vocab(const std::string& path);

    std::string decode(const std::vector<int>& ids) const;
    std::vector<std::string> batch_decode(const std::vector<std::vector<int>>& batch) const;

    std::unordered_map<int, std::string> id_to_token;
    int total_vocab_size = 0;
};

}  // namespace kavo
