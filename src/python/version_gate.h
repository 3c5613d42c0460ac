#pragma once

#include <string>

namespace kavo::python {

// The ImportError message when an interpreter whose version string is
// `interpreter_version` (as Py_GetVersion gives it) cannot load a module built
// for `compiled_for` ("3.12"); empty when it can. "3.12.1 ..." matches "3.12",
// "3.120" does not.
std::string interpreter_version_error(const std::string& compiled_for,
                                      const std::string& interpreter_version);

}  // namespace kavo::python
