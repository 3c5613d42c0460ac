/*
 * Checks greedy CTC decoding on hand-made score rows, one row of 97 class scores per time step.
 * The best class of each step is taken, class 0 is the blank, and a character is emitted when the
 * winner is not blank and differs from the winner of the step before. Each character carries the
 * softmax probability of the step that emitted it. Small helpers build the rows and work out the
 * expected probabilities independently of the decoder.
 */
#include <cmath>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo/ctc_decoder.h"

namespace {

constexpr int classes = 97;

std::vector<float> row_with(std::initializer_list<std::pair<int, float>> peaks, float base = 0.0f) {
    std::vector<float> row(classes, base);
    for (const auto& [index, value] : peaks) {
        // Indices must lie in 0..96, as nothing checks them. Classes not named keep the base
        // score, and still count in the softmax.
        row[static_cast<size_t>(index)] = value;
    }
    return row;
}

// Rows each won clearly (10 against 0) by the given class.
std::vector<std::vector<float>> won_by(std::initializer_list<int> winners) {
    std::vector<std::vector<float>> rows;
    for (int k : winners) {
        rows.push_back(row_with({{k, 10.0f}}));
    }
    return rows;
}

// Softmax of a winner scoring `top` among 96 others scoring 0, and `ties` more at `top`.
float clear_winner(double top, int ties = 0) {
    // Softmax divided through by exp(top): the winner and each tie add 1, the others exp(-top).
    // For top 3 and one tie this is 1 / (2 + 95 * 0.0498) = 0.149.
    return static_cast<float>(1.0 / (1.0 + ties + (classes - 1 - ties) * std::exp(-top)));
}

struct DecodeCase {
    const char* name;
    std::vector<std::vector<float>> rows;
    std::string text;
    std::vector<float> probabilities;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class CtcDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CtcDecode, TextAndProbabilities) {
    const DecodeCase& c = GetParam();
    std::vector<float> scores;
    for (const auto& row : c.rows) {
        // The decoder gets a bare pointer and a step count, so a row of another length would shift
        // all later rows and could make it read past the end.
        ASSERT_EQ(row.size(), static_cast<size_t>(classes));
        scores.insert(scores.end(), row.begin(), row.end());
    }
    const kavo::CTCDecoder decoder;
    const auto [text, probabilities] = decoder.decode_single(scores.data(), static_cast<int>(c.rows.size()));
    EXPECT_EQ(text, c.text);
    // Fatal, so that the loop below cannot index past the shorter list.
    ASSERT_EQ(probabilities.size(), c.probabilities.size());
    for (size_t i = 0; i < probabilities.size(); ++i) {
        // The sum runs in single precision over 97 terms: allow its rounding.
        EXPECT_NEAR(probabilities[i], c.probabilities[i], 1e-5f) << "character " << i;
    }
}

const float p10 = clear_winner(10.0);

// Repeats are judged by class index against the previous step, not by character or by the last one
// emitted: 95 then 96 gives two spaces, and 33, 50, 33 gives P twice. Indices 1 to 79 stand for
// the character code index + 47, so 18 is A (65) and 51 is b (98).
INSTANTIATE_TEST_SUITE_P(
    Cases, CtcDecode,
    ::testing::Values(
        DecodeCase{"AllBlank", won_by({0, 0, 0, 0}), "", {}},
        DecodeCase{"EqualScoresGoToBlank", {row_with({}, 1.5f), row_with({}, -3.0f)}, "", {}},
        DecodeCase{"TieGoesToLowerIndex", {row_with({{5, 3.0f}, {9, 3.0f}})}, "4", {clear_winner(3.0, 1)}},
        DecodeCase{"RunsCollapseBlankSeparates", won_by({18, 18, 18, 0, 18, 51}), "AAb", {p10, p10, p10}},
        DecodeCase{"RepeatNeedsBlank", won_by({33, 33, 0, 33}), "PP", {p10, p10}},
        DecodeCase{"RepeatWithoutBlankIsOne", won_by({33, 33, 33}), "P", {p10}},
        DecodeCase{"BothSpaceIdsEmit", won_by({95, 96}), "  ", {p10, p10}},
        DecodeCase{"OtherClassSeparatesRuns", won_by({33, 50, 33}), "PaP", {p10, p10, p10}},
        DecodeCase{"SameClassTenSteps", won_by({60, 60, 60, 60, 60, 60, 60, 60, 60, 60}), "k", {p10}},
        DecodeCase{"LowConfidence", {row_with({{40, 2.0f}})}, "W", {clear_winner(2.0)}},
        DecodeCase{"HighConfidence", {row_with({{40, 10.0f}})}, "W", {clear_winner(10.0)}},
        // Probabilities come from the emitting step, not from the run's later steps.
        DecodeCase{"ProbabilityOfFirstStepOfRun",
                   {row_with({{7, 2.0f}}), row_with({{7, 10.0f}}), row_with({{8, 4.0f}, {3, 1.0f}})},
                   "67",
                   {clear_winner(2.0), static_cast<float>(1.0 / (1.0 + std::exp(-3.0) + 95 * std::exp(-4.0)))}},
        // Shifting a whole row does not change its softmax.
        DecodeCase{"ScoresAreLogits", {row_with({{90, 2.0f - 50.0f}}, -50.0f)}, "+", {clear_winner(2.0)}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(CtcDecoder, KnownProbabilities) {
    // exp(2) / (exp(2) + 96) and exp(10) / (exp(10) + 96), to four places.
    const kavo::CTCDecoder decoder;
    for (const auto& [top, expected] : {std::pair{2.0f, 0.0715f}, std::pair{10.0f, 0.9957f}}) {
        const std::vector<float> row = row_with({{40, top}});
        const auto decoded = decoder.decode_single(row.data(), 1);
        ASSERT_EQ(decoded.second.size(), 1u);
        EXPECT_NEAR(decoded.second[0], expected, 5e-5f) << top;
    }
}

TEST(CtcDecoder, NoStepsReadsNothing) {
    const kavo::CTCDecoder decoder;
    for (int steps : {0, -1, -1000}) {
        // The null pointer shows that zero or negative step counts return before any score is
        // read.
        const auto [text, probabilities] = decoder.decode_single(nullptr, steps);
        EXPECT_TRUE(text.empty()) << steps;
        EXPECT_TRUE(probabilities.empty()) << steps;
    }
}

TEST(CtcDecoder, CharacterTable) {
    const kavo::CTCDecoder decoder;
    const auto& table = decoder.characters;
    ASSERT_EQ(table.size(), 97u);
    EXPECT_EQ(table[0], "blank");
    for (int i = 1; i <= 94; ++i) {
        // The table starts at '0' rather than '!': index 1 is code 48, index 79 is '~' (126), then
        // index 80 wraps to '!' (33) and index 94 ends at '/' (47).
        const char expected = static_cast<char>(i <= 79 ? i + 47 : i - 47);
        EXPECT_EQ(table[static_cast<size_t>(i)], std::string(1, expected)) << "index " << i;
    }
    EXPECT_EQ(table[95], " ");
    EXPECT_EQ(table[96], " ");

    // Entries 1..94 are the 94 printable ASCII characters other than space, each once.
    std::set<std::string> printable;
    for (char c = '!'; c <= '~'; ++c) {
        printable.insert(std::string(1, c));
    }
    // The range holds 94 entries. A duplicate would shrink the set, so equality with the 94
    // printable characters also proves that none repeats.
    const std::set<std::string> emitted(table.begin() + 1, table.begin() + 95);
    EXPECT_EQ(emitted, printable);
}

TEST(CtcDecoder, EveryClassDecodesToItsEntry) {
    // One line through all classes: blank between them, so each emits once.
    const kavo::CTCDecoder decoder;
    std::vector<float> scores;
    std::string expected;
    for (int k = 1; k < classes; ++k) {
        const auto row = row_with({{k, 5.0f}});
        const auto blank = row_with({{0, 5.0f}});
        scores.insert(scores.end(), row.begin(), row.end());
        scores.insert(scores.end(), blank.begin(), blank.end());
        expected += decoder.characters[static_cast<size_t>(k)];
    }
    // Two steps per class, the class and a blank, make 192 steps for classes 1 to 96.
    const auto [text, probabilities] = decoder.decode_single(scores.data(), 2 * (classes - 1));
    EXPECT_EQ(text, expected);
    // Comparable because each table entry from 1 on is a single byte.
    EXPECT_EQ(probabilities.size(), text.size());
}

}  // namespace
