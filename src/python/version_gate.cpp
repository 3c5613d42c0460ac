/*
 * Accepts or refuses an interpreter by comparing version text alone, and puts both versions in the
 * refusal message.
 */
#include "version_gate.h"

#include <cctype>

namespace kavo::python {

std::string interpreter_version_error(const std::string& compiled_for,
                                      const std::string& interpreter_version) {
    const bool same_prefix = interpreter_version.compare(0, compiled_for.size(), compiled_for) == 0;
    // The size test comes first so that the index stays inside the string; the cast keeps isdigit
    // defined for negative chars.
    const bool longer_number = interpreter_version.size() > compiled_for.size() &&
                               std::isdigit(static_cast<unsigned char>(interpreter_version[compiled_for.size()]));
    if (same_prefix && !longer_number) {
        return {};
    }
    return "Python version mismatch: module was compiled for Python " + compiled_for +
           ", but the interpreter version is incompatible: " + interpreter_version + ".";
}

}  // namespace kavo::python
