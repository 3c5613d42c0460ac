#pragma once

// What each fuzz target does with one input, shared by the libFuzzer binaries
// and the GoogleTest replay of the committed corpora and crash regressions.
// Every entry either returns normally or aborts with a message saying which
// rule the input broke; the only exceptions allowed to leave the code under
// test are the documented ones, and they are caught here.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "kavo/ctc_decoder.h"
#include "kavo/ocr_engine.h"
#include "kavo/vocab.h"

namespace kavo::fuzz {

[[noreturn]] inline void fail(const std::string& why) {
    std::fprintf(stderr, "fuzz check failed: %s\n", why.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void check(bool ok, const std::string& why) {
    if (!ok) fail(why);
}

// A file of this process's own scratch folder.
inline std::string scratch_path(const std::string& name) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kavo_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(out.good(), "cannot write scratch file " + path);
}

inline bool is_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        }
        i += len;
    }
    return true;
}

inline bool is_special(const std::string& token) {
    return token == "<pad>" || token == "<sos>" || token == "<eos>" || token == "<mask>";
}

// ---------------------------------------------------------------- vocab_file
// Arbitrary bytes as "vocab.json": a clear error or a complete table.
inline void vocab_file(const std::string& scratch_path, const uint8_t* data, size_t size) {
    write_file(scratch_path, data, size);
    try {
        const Vocab vocab(scratch_path);
        const auto& table = vocab.id_to_token;
        check(table.size() >= 4, "table lacks the special tokens");
        const char* specials[] = {"<pad>", "<sos>", "<eos>", "<mask>"};
        for (int id = 0; id < 4; ++id) {
            check(table.count(id) == 1 && table.at(id) == specials[id], "special token " + std::to_string(id));
        }
        // Ids are contiguous from 0, and decoding every ordinary id gives the
        // ordinary tokens back in order.
        std::vector<int> ids{1};
        std::string expected;
        for (int id = 4; id < static_cast<int>(table.size()); ++id) {
            check(table.count(id) == 1, "id " + std::to_string(id) + " missing from a table of " +
                                            std::to_string(table.size()));
            ids.push_back(id);
            if (!is_special(table.at(id))) expected += table.at(id);
        }
        ids.push_back(2);
        check(vocab.decode(ids) == expected, "decoding every id does not give the tokens back");
    } catch (const nlohmann::json::exception&) {
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        check(message == "Cannot open vocab file: " + scratch_path ||
                  message.rfind("total_vocab_size does not fit a 32-bit int: ", 0) == 0,
              "unexpected runtime_error: " + message);
    }
}

// -------------------------------------------------------------- vocab_decode
// Tokens with multi-byte text, an empty token and one spelled like a special.
inline const char* decode_vocab_json() {
    return "{\"chars\": [\"a\", \"b\", \"\xE1\xBB\x87\", \"<eos>\", \"\", \"c\", \"\xF0\x9F\x99\x82\"], "
           "\"total_vocab_size\": 11}";
}

// The decoding rule written out plainly, to compare against.
inline std::string reference_decode(const Vocab& vocab, const std::vector<int>& ids) {
    size_t start = 0;
    for (size_t p = 0; p < ids.size(); ++p) {
        if (ids[p] == 1) {
            start = p + 1;
            break;
        }
    }
    std::string text;
    for (size_t i = start; i < ids.size() && ids[i] != 2; ++i) {
        const auto entry = vocab.id_to_token.find(ids[i]);
        if (entry != vocab.id_to_token.end() && !is_special(entry->second)) text += entry->second;
    }
    return text;
}

// First byte even: every further byte is one signed id (-128..127, so the
// special ids and the table's edges come up often); odd: 4-byte ids.
inline std::vector<int> ids_from_bytes(const uint8_t* data, size_t size) {
    std::vector<int> ids;
    if (size == 0) return ids;
    if (data[0] % 2 == 0) {
        for (size_t i = 1; i < size; ++i) ids.push_back(static_cast<int8_t>(data[i]));
    } else {
        for (size_t i = 1; i + 4 <= size; i += 4) {
            int32_t id;
            std::memcpy(&id, data + i, sizeof id);
            ids.push_back(id);
        }
    }
    return ids;
}

inline void vocab_decode(const Vocab& vocab, const uint8_t* data, size_t size) {
    const std::vector<int> ids = ids_from_bytes(data, size);
    const std::string text = vocab.decode(ids);
    check(text == reference_decode(vocab, ids), "decode differs from the rule");
    check(is_utf8(text), "decoded text is not UTF-8");
    const std::vector<std::string> batch = vocab.batch_decode({ids, {}, ids});
    check(batch.size() == 3 && batch[0] == text && batch[1].empty() && batch[2] == text, "batch_decode");
}

// ---------------------------------------------------------------- ctc_decode
constexpr size_t ctc_classes = 97;

// The bytes as rows of 97 floats; a trailing partial row is dropped.
inline void ctc_decode(const CTCDecoder& decoder, const uint8_t* data, size_t size) {
    const size_t steps = size / (ctc_classes * sizeof(float));
    std::vector<float> scores(steps * ctc_classes);
    if (!scores.empty()) std::memcpy(scores.data(), data, scores.size() * sizeof(float));
    const auto [text, probs] = decoder.decode_single(scores.data(), static_cast<int>(steps));

    std::string expected;
    int prev = -1;
    std::vector<bool> finite_rows;
    for (size_t t = 0; t < steps; ++t) {
        const float* row = scores.data() + t * ctc_classes;
        size_t k = 0;
        bool finite = true;
        for (size_t j = 0; j < ctc_classes; ++j) {
            if (row[j] > row[k]) k = j;
            finite = finite && std::isfinite(row[j]);
        }
        if (k != 0 && static_cast<int>(k) != prev) {
            expected += decoder.characters[k];
            finite_rows.push_back(finite);
        }
        prev = static_cast<int>(k);
    }
    check(text == expected, "decoded text differs from the greedy rule");
    check(probs.size() == text.size(), "one probability per character");
    for (size_t i = 0; i < probs.size(); ++i) {
        // The winner's softmax is 1 / S with 1 <= S <= 97 on finite rows.
        if (finite_rows[i]) {
            check(probs[i] >= 1.0f / 97.0f - 1e-6f && probs[i] <= 1.0f, "probability out of range");
        }
    }
}

// ------------------------------------------------------------- extract_image
// Weights folder of small generated models: a detector that marks dark pixels
// as text, an upright classifier, an English recognizer that reads "Hi", and
// Vietnamese models that read one of four scripted texts.
inline std::string make_weights(const std::string& models_dir, const std::string& out_dir) {
    namespace fs = std::filesystem;
    fs::create_directories(out_dir);
    const std::pair<const char*, const char*> files[] = {
        {"engine_detection_dark.onnx", "detection.onnx"},
        {"engine_classification_upright.onnx", "classification.onnx"},
        {"engine_recognition_hi.onnx", "recognition.onnx"},
        {"recognition_vi_encoder.onnx", "model_encoder.onnx"},
        {"recognition_vi_decoder_script.onnx", "model_decoder.onnx"},
    };
    for (const auto& [from, to] : files) {
        fs::copy_file(fs::path(models_dir) / from, fs::path(out_dir) / to, fs::copy_options::overwrite_existing);
    }
    std::ofstream(fs::path(out_dir) / "vocab.json", std::ios::binary)
        << "{\"chars\": [\"V\", \"i\", \"\xE1\xBB\x87\", \"t\", \" \", \"N\", \"a\", \"m\"], \"total_vocab_size\": 12}";
    return out_dir;
}

inline const std::set<std::string>& vi_texts() {
    static const std::set<std::string> texts{"Nm", "Vi\xE1\xBB\x87t", "Nam", "Vi\xE1\xBB\x87t Nam"};
    return texts;
}

// Arbitrary bytes as an image file: "Cannot read image: <path>" or one
// well-formed record per region. Odd sizes read Vietnamese, even ones English.
inline void extract_image(OcrEngine& engine, const std::string& scratch_path, const uint8_t* data, size_t size) {
    write_file(scratch_path, data, size);
    const std::string lang = size % 2 ? "vi" : "en";
    std::vector<OcrResult> results;
    try {
        results = engine.extract(scratch_path, lang, false, "");
    } catch (const std::runtime_error& e) {
        check(std::string(e.what()) == "Cannot read image: " + scratch_path,
              std::string("unexpected runtime_error: ") + e.what());
        return;
    }
    if (results.empty()) return;
    const cv::Mat image = cv::imread(scratch_path, cv::IMREAD_COLOR);
    check(!image.empty(), "regions found in an image that does not decode");
    for (const OcrResult& r : results) {
        check(r.box.size() == 4, "a box without four corners");
        for (const cv::Point& p : r.box) {
            check(p.x >= 0 && p.y >= 0 && p.x < image.cols && p.y < image.rows,
                  "corner (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ") outside a " +
                      std::to_string(image.cols) + " x " + std::to_string(image.rows) + " image");
        }
        check(std::isfinite(r.confidence) && r.confidence > 0.0f && r.confidence <= 1.0f,
              "confidence " + std::to_string(r.confidence));
        if (lang == "en") {
            check(r.text == "Hi", "English text \"" + r.text + "\"");
        } else {
            check(vi_texts().count(r.text) == 1, "Vietnamese text \"" + r.text + "\"");
        }
    }
}

}  // namespace kavo::fuzz
