/*
 * Exercises vocabulary loading and id decoding through real files on disk. Each test writes JSON
 * into its own temporary folder, builds a Vocab from that path, then inspects the table or decodes
 * ids with it. Loading tests cover accepted files and the exact errors for rejected ones. Decoding
 * tests rest on ids 0 to 3 being the special tokens, with the file's characters numbered from 4.
 */
#include "kavo/vocab.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace kavo {
namespace {


// Calling this twice in one test loses the first file, because temp_dir empties the folder on each
// call.
std::string write_file(const std::string& name, const std::string& content) {
    const std::string path = test::temp_dir() + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to a reader. Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// The three characters take ids 4, 5 and 6; with the four special tokens that makes 7.
const char* const abc_file = R"({"chars": ["a", "b", "c"], "total_vocab_size": 7})";

TEST(Vocab, LoadsFixedSpecialIdsThenCharsInOrder) {
    const Vocab vocab(write_file("vocab.json", abc_file));
    const std::unordered_map<int, std::string> expected{{0, "<pad>"}, {1, "<sos>"}, {2, "<eos>"}, {3, "<mask>"},
                                                         {4, "a"},     {5, "b"},     {6, "c"}};
    // Comparing whole maps also catches surplus ids, which separate lookups would miss.
    EXPECT_EQ(vocab.id_to_token, expected);
    EXPECT_EQ(vocab.total_vocab_size, 7);
}

struct LoadCase {
    const char* name;
    std::string content;
    int total_vocab_size;
    std::unordered_map<int, std::string> extra_tokens;  // ids from 4 on
};

class VocabLoads : public ::testing::TestWithParam<LoadCase> {};

TEST_P(VocabLoads, StoresTokensAndSize) {
    const LoadCase& c = GetParam();
    const Vocab vocab(write_file("vocab.json", c.content));
    std::unordered_map<int, std::string> expected{{0, "<pad>"}, {1, "<sos>"}, {2, "<eos>"}, {3, "<mask>"}};
    // insert keeps entries that already exist, so a case cannot replace a special token by listing
    // an id below 4.
    expected.insert(c.extra_tokens.begin(), c.extra_tokens.end());
    EXPECT_EQ(vocab.id_to_token, expected);
    // The size is the number stated in the file, not a count of the table: one case states 3
    // although its table has 5 entries.
    EXPECT_EQ(vocab.total_vocab_size, c.total_vocab_size);
}

// Fractions are cut toward zero, so -7.9 gives -7 where rounding down would give -8. Keys are
// case-sensitive: "Chars" is ignored beside "chars". Repeated and empty strings still use up an id
// each, so ["a", "a", ""] fills 4, 5 and 6.
INSTANTIATE_TEST_SUITE_P(
    Files, VocabLoads,
    ::testing::Values(
        LoadCase{"FloatSizeTruncates", R"({"chars": ["a"], "total_vocab_size": 7.9})", 7, {{4, "a"}}},
        LoadCase{"NegativeFloatTruncatesTowardZero", R"({"chars": ["a"], "total_vocab_size": -7.9})", -7, {{4, "a"}}},
        LoadCase{"TrueIsOne", R"({"chars": ["a"], "total_vocab_size": true})", 1, {{4, "a"}}},
        LoadCase{"FalseIsZero", R"({"chars": ["a"], "total_vocab_size": false})", 0, {{4, "a"}}},
        LoadCase{"LargeIntegerKeepsLow32Bits", R"({"chars": ["a"], "total_vocab_size": 4294967303})", 7, {{4, "a"}}},
        LoadCase{"KeysInAnyOrderOthersIgnored",
                 R"({"total_vocab_size": 3, "extra": [1, 2], "Chars": 5, "chars": ["x"]})", 3, {{4, "x"}}},
        LoadCase{"DuplicatesAndEmptyTokensStaySeparate", R"({"chars": ["a", "a", ""], "total_vocab_size": 0})", 0,
                 {{4, "a"}, {5, "a"}, {6, ""}}},
        LoadCase{"ByteOrderMarkIsSkipped",
                 "\xEF\xBB\xBF{\"chars\": [\"\xE1\xBB\x87\", \"t\"], \"total_vocab_size\": 6}", 6,
                 {{4, "\xE1\xBB\x87"}, {5, "t"}}},
        LoadCase{"EmptyChars", R"({"chars": [], "total_vocab_size": 4})", 4, {}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

enum class Failure { CannotOpen, TypeError, ParseError };

// Only the JSON failures use json_id and message; a file that cannot be opened is checked against
// a message built from its path.
struct FailureCase {
    const char* name;
    const char* content;  // nullptr: no file at all
    Failure failure;
    int json_id;          // nlohmann exception id
    std::string message;  // exact what() for type errors; part of it for parse errors
};

class VocabFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(VocabFails, WithTheLibrarysErrorOrOwnMessage) {
    const FailureCase& c = GetParam();
    // The folder has just been emptied, so missing.json cannot exist. An empty string is not
    // nullptr: it creates a file of zero bytes and leads to a parse error.
    const std::string path = c.content ? write_file("vocab.json", c.content) : test::temp_dir() + "/missing.json";
    try {
        const Vocab vocab(path);
        FAIL() << "loaded a vocabulary from: " << (c.content ? c.content : "<no file>");
    } catch (const nlohmann::json::exception& e) {
        // The library's exceptions do not derive from std::runtime_error, so the two handlers
        // never compete. Each one first asserts that the case expected its kind of failure.
        ASSERT_NE(c.failure, Failure::CannotOpen) << e.what();
        EXPECT_EQ(e.id, c.json_id) << e.what();
        if (c.failure == Failure::TypeError) {
            // The handler catches the library's base class, so the cast is what proves the
            // concrete type.
            EXPECT_NE(dynamic_cast<const nlohmann::json::type_error*>(&e), nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.message);
        } else {
            EXPECT_NE(dynamic_cast<const nlohmann::json::parse_error*>(&e), nullptr) << e.what();
            // Parse errors carry position and token details, so only a telling part is compared.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    } catch (const std::runtime_error& e) {
        ASSERT_EQ(c.failure, Failure::CannotOpen) << e.what();
        EXPECT_EQ(std::string(e.what()), "Cannot open vocab file: " + path);
    }
}

// A null root gives 302 and not 305, because looking up a key turns null into an object and yields
// a null "chars", the same as when the key is missing. Where "chars" and the size are both wrong,
// the error names the array, which fixes the order in which they are read.
INSTANTIATE_TEST_SUITE_P(
    Files, VocabFails,
    ::testing::Values(
        FailureCase{"MissingFile", nullptr, Failure::CannotOpen, 0, ""},
        FailureCase{"RootArray", R"(["a", "b"])", Failure::TypeError, 305,
                    "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        FailureCase{"RootNumber", "7", Failure::TypeError, 305,
                    "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
        FailureCase{"RootNull", "null", Failure::TypeError, 302,
                    "[json.exception.type_error.302] type must be array, but is null"},
        FailureCase{"CharsMissing", R"({"total_vocab_size": 7})", Failure::TypeError, 302,
                    "[json.exception.type_error.302] type must be array, but is null"},
        FailureCase{"CharsNumber", R"({"chars": 3, "total_vocab_size": 7})", Failure::TypeError, 302,
                    "[json.exception.type_error.302] type must be array, but is number"},
        FailureCase{"CharsElementNotString", R"({"chars": ["a", 5], "total_vocab_size": 7})", Failure::TypeError,
                    302, "[json.exception.type_error.302] type must be string, but is number"},
        FailureCase{"CharsReportedBeforeSize", R"({"chars": {}, "total_vocab_size": "7"})", Failure::TypeError, 302,
                    "[json.exception.type_error.302] type must be array, but is object"},
        FailureCase{"SizeString", R"({"chars": ["a"], "total_vocab_size": "7"})", Failure::TypeError, 302,
                    "[json.exception.type_error.302] type must be number, but is string"},
        FailureCase{"SizeMissing", R"({"chars": ["a"]})", Failure::TypeError, 302,
                    "[json.exception.type_error.302] type must be number, but is null"},
        FailureCase{"TrailingGarbage", R"({"chars": [], "total_vocab_size": 4} x)", Failure::ParseError, 101,
                    "expected end of input"},
        FailureCase{"Comment", "// tokens\n{\"chars\": [], \"total_vocab_size\": 4}", Failure::ParseError, 101,
                    "parse error at line 1, column 1"},
        FailureCase{"InvalidUtf8InString", "{\"chars\": [\"\xFF\"], \"total_vocab_size\": 4}", Failure::ParseError,
                    101, "parse error at line 1"},
        FailureCase{"EmptyFile", "", Failure::ParseError, 101, "parse error at line 1, column 1"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

struct DecodeCase {
    const char* name;
    std::vector<int> ids;
    std::string text;
};

// All cases share the a, b, c vocabulary, so 4, 5 and 6 are the only ids that can produce text.
class VocabDecodes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(VocabDecodes, Abc) {
    const Vocab vocab(write_file("vocab.json", abc_file));
    EXPECT_EQ(vocab.decode(GetParam().ids), GetParam().text);
}

// Decoding begins after the first 1, or at the front if there is none, and ends at the next 2. {6,
// 1, 4, 2} drops the 6 and gives "a"; {4, 5, 1} gives nothing, since no ids follow the 1. Id 7 is
// one past the last character and is skipped like any unknown id, negative ones included.
INSTANTIATE_TEST_SUITE_P(
    Sequences, VocabDecodes,
    ::testing::Values(DecodeCase{"StopsAtFirstEos", {1, 4, 5, 2, 6}, "ab"},
                      DecodeCase{"NoBoundaries", {4, 5}, "ab"},
                      DecodeCase{"StartsAfterFirstSos", {6, 1, 4, 2}, "a"},
                      DecodeCase{"DropsPadAndMask", {1, 4, 0, 3, 5, 2}, "ab"},
                      DecodeCase{"DropsLaterSos", {1, 4, 1, 5, 2}, "ab"},
                      DecodeCase{"SkipsUnknownIds", {1, 99999, 4, -7, 2}, "a"},
                      DecodeCase{"FirstIdAfterLastChar", {1, 7, 6}, "c"},
                      DecodeCase{"EosRightAfterSos", {1, 2, 4, 2}, ""},
                      DecodeCase{"EosFirstWithoutSos", {2, 4}, ""},
                      DecodeCase{"SosAlone", {1}, ""},
                      DecodeCase{"SosLast", {4, 5, 1}, ""},
                      DecodeCase{"NoIds", {}, ""}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Vocab, TokenSpelledLikeSpecialIsNeverOutput) {
    const Vocab vocab(write_file("vocab.json", R"({"chars": ["a", "<eos>", "b", "<pad>"], "total_vocab_size": 8})"));
    // The table keeps the spelling from the file; the filtering happens in decode.
    EXPECT_EQ(vocab.id_to_token.at(5), "<eos>");
    // Ids 5 and 7 are dropped for their text, not their number. Id 5 does not end the sequence
    // either, as the "b" from id 6 still appears: only id 2 stops decoding.
    EXPECT_EQ(vocab.decode({1, 4, 5, 6, 7, 2}), "ab");
}

TEST(Vocab, MultiByteTokensStayWhole) {
    // The three escapes are the UTF-8 bytes of one letter. The last escape ends before the t only
    // because t is not a hex digit; a letter from a to f there would be absorbed into it.
    const Vocab vocab(write_file(
        "vocab.json", "{\"chars\": [\"Vi\xE1\xBB\x87t\", \" \", \"Nam\"], \"total_vocab_size\": 7}"));
    EXPECT_EQ(vocab.decode({1, 4, 5, 6, 2}), "Vi\xE1\xBB\x87t Nam");
}

TEST(Vocab, EmptyCharsDecodesEverythingToNothing) {
    const Vocab vocab(write_file("vocab.json", R"({"chars": [], "total_vocab_size": 4})"));
    // With no characters, 4 and 5 are unknown ids, and the remaining ids are special, so each list
    // comes out empty with or without a start id.
    for (const std::vector<int>& ids : std::vector<std::vector<int>>{{1, 4, 5, 2}, {4}, {0, 3}, {1, 1}}) {
        EXPECT_EQ(vocab.decode(ids), "");
    }
}

TEST(Vocab, BatchDecodeKeepsInputOrder) {
    const Vocab vocab(write_file("vocab.json", abc_file));
    EXPECT_EQ(vocab.batch_decode({}), std::vector<std::string>{});
    // The rows differ in length and are decoded independently: 6, 5 gives "cb" and 4 gives "a".
    EXPECT_EQ(vocab.batch_decode({{1, 6, 5, 2}, {1, 4, 2}}), (std::vector<std::string>{"cb", "a"}));
}

}  // namespace
}  // namespace kavo
