/*
 * Compares interpreter version strings with a module built for Python 3.12. An empty result means
 * accepted; otherwise the whole refusal text must match, including the interpreter string exactly
 * as it was passed.
 */
#include <gtest/gtest.h>

#include "version_gate.h"

namespace {

struct GateCase {
    const char* interpreter;
    bool accepted;
};

class VersionGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(VersionGate, AcceptsOnlyTheCompiledMinorVersion) {
    const GateCase& c = GetParam();
    const std::string error = kavo::python::interpreter_version_error("3.12", c.interpreter);
    if (c.accepted) {
        EXPECT_EQ(error, "");
    } else {
        EXPECT_EQ(error, std::string("Python version mismatch: module was compiled for Python 3.12, but the "
                                     "interpreter version is incompatible: ") +
                             c.interpreter + ".");
    }
}

// Matching the first four characters is not enough: "3.12" and "3.12+" pass, yet "3.120" is
// refused because another digit follows. A patch number or build text after the minor version does
// no harm, and an empty string is refused.
INSTANTIATE_TEST_SUITE_P(Versions, VersionGate,
                         ::testing::Values(GateCase{"3.12.1", true},
                                           GateCase{"3.12.1 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", true},
                                           GateCase{"3.12", true}, GateCase{"3.12+", true},
                                           GateCase{"3.11.9", false}, GateCase{"3.13.0", false},
                                           GateCase{"3.120", false}, GateCase{"3.1", false},
                                           GateCase{"", false}));

}  // namespace
