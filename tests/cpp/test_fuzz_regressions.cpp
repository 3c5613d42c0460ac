// Replays the fuzz targets' committed inputs without libFuzzer: every seed in
// tests/fuzz/corpus/<target>/ and every crash found so far in
// tests/fuzz/regressions/<target>/ goes through the same entry function as in
// the fuzzer. An input that breaks a rule aborts its test with the rule.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fuzz/fuzz_entries.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Found from this file, so the inputs can be listed before ctest's environment exists.
const fs::path fuzz_dir = fs::path(__FILE__).parent_path().parent_path() / "fuzz";

// Each name is both a folder under corpus/ and regressions/ and a branch in replay(). A new target
// needs that branch, or its inputs fail with "no entry for", and at least one seed, or
// EveryTargetHasSeeds fails.
const char* const targets[] = {"vocab_file", "vocab_decode", "ctc_decode", "extract_image"};

struct Input {
    std::string target;
    std::string kind;  // "corpus" or "regressions"
    fs::path file;
};

// Runs while the parameterised tests are being registered, before any test body, and again in
// EveryTargetHasSeeds.
std::vector<Input> inputs() {
    std::vector<Input> found;
    for (const char* target : targets) {
        for (const char* kind : {"corpus", "regressions"}) {
            const fs::path dir = fuzz_dir / kind / target;
            // A target without a folder of this kind adds no inputs, so having no regressions yet
            // is not an error.
            if (!fs::is_directory(dir)) continue;
            std::vector<fs::path> files;
            for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
                if (entry.is_regular_file() && entry.path().filename() != ".gitkeep") files.push_back(entry.path());
            }
            // directory_iterator gives no fixed order; sorting keeps the order of the tests the
            // same from one machine to the next.
            std::sort(files.begin(), files.end());
            for (const fs::path& file : files) found.push_back({target, kind, file});
        }
    }
    return found;
}

// Reads the raw bytes, whitespace included. A file that cannot be opened gives an empty vector,
// not an error, which is why the caller compares sizes.
std::vector<uint8_t> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Scratch files live in the calling test's own folder: ctest runs tests in parallel.
kavo::OcrEngine make_engine(const fs::path& dir) {
    return kavo::OcrEngine(kavo::fuzz::make_weights(kavo::test::model_path(""), (dir / "weights").string()));
}

// Returns void because FAIL() expands to a plain return. It takes the folder from the caller so
// that every file it writes stays in there.
void replay(const std::string& target, const std::vector<uint8_t>& bytes, const fs::path& dir) {
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    if (target == "vocab_file") {
        kavo::fuzz::vocab_file((dir / "vocab.json").string(), data, size);
    } else if (target == "vocab_decode") {
        const fs::path path = dir / "decode_vocab.json";
        // The temporary stream closes at the end of this statement, so the vocabulary is complete
        // on disk before Vocab reads it.
        std::ofstream(path, std::ios::binary) << kavo::fuzz::decode_vocab_json();
        kavo::fuzz::vocab_decode(kavo::Vocab(path.string()), data, size);
    } else if (target == "ctc_decode") {
        kavo::fuzz::ctc_decode(kavo::CTCDecoder(), data, size);
    } else if (target == "extract_image") {
        kavo::OcrEngine engine = make_engine(dir);
        kavo::fuzz::extract_image(engine, (dir / "image").string(), data, size);
    } else {
        FAIL() << "no entry for " << target;
    }
}

class FuzzInput : public ::testing::TestWithParam<Input> {};

TEST_P(FuzzInput, KeepsTheTargetsRules) {
    const Input& input = GetParam();
    const std::vector<uint8_t> bytes = read_bytes(input.file);
    // Tells a failed or short read from a file that really is empty: the first would replay the
    // wrong input and could pass, the second gives 0 on both sides and is replayed.
    ASSERT_EQ(bytes.size(), fs::file_size(input.file)) << input.file;
    replay(input.target, bytes, kavo::test::temp_dir());
}

INSTANTIATE_TEST_SUITE_P(Committed, FuzzInput, ::testing::ValuesIn(inputs()),
                         [](const ::testing::TestParamInfo<Input>& info) {
                             // GoogleTest allows only letters, digits and underscores here and
                             // requires unique names. The regression bmp_height_beyond_limit.bmp
                             // becomes extract_image_regressions_bmp_height_beyond_limit_bmp.
                             // Files in one folder must therefore differ in more than punctuation:
                             // a-b and a_b would clash.
                             std::string name = info.param.target + "_" + info.param.kind + "_" +
                                                info.param.file.filename().string();
                             for (char& c : name) {
                                 // isalnum is undefined for negative values, which a non-ASCII
                                 // byte gives where char is signed; hence the cast.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// What the crashes found so far give now, beyond not crashing.
TEST(FuzzRegressions, FoundCrashesNowGiveClearErrors) {
    struct Found {
        const char* file;
        std::string message;
    };
    const fs::path dir = fuzz_dir / "regressions";
    // The error repeats the path passed to extract, so the expected text has to be built at run
    // time from the same folder.
    const std::string image = (dir / "extract_image" / "bmp_height_beyond_limit.bmp").string();
    const Found found[] = {
        {"extract_image/bmp_height_beyond_limit.bmp", "Cannot read image: " + image},
        {"vocab_file/size_1e300.json", "total_vocab_size does not fit a 32-bit int: 1e+300"},
        {"vocab_file/size_below_int_min.json", "total_vocab_size does not fit a 32-bit int: -2147483649.5"},
        {"vocab_file/size_below_int64_min.json",
         "total_vocab_size does not fit a 32-bit int: -9.223372036854776e+18"},
    };
    kavo::OcrEngine engine = make_engine(kavo::test::temp_dir());
    for (const Found& f : found) {
        const fs::path path = dir / f.file;
        try {
            // The folder part of the name picks the reader: "vocab_file/size_1e300.json" goes to
            // Vocab, the .bmp to the engine.
            if (path.parent_path().filename() == "extract_image") {
                engine.extract(path.string(), "en", false, "");
            } else {
                kavo::Vocab vocab(path.string());
            }
            // Reached only if nothing was thrown. ADD_FAILURE does not return, so the remaining
            // rows are still checked.
            ADD_FAILURE() << f.file << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), f.message) << f.file;
        }
    }
}

// inputs() silently skips folders that do not exist, so a moved or misspelt corpus folder would
// just mean fewer tests; this check turns that into a failure. Only "corpus" counts, as a target
// may have no regressions.
TEST(FuzzCorpus, EveryTargetHasSeeds) {
    const std::vector<Input> all = inputs();
    for (const char* target : targets) {
        EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                                [&](const Input& i) { return i.target == target && i.kind == "corpus"; }))
            << "no seeds for " << target << " in " << fuzz_dir;
    }
}

}  // namespace
