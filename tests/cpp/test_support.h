#pragma once

#include <string>

// Paths handed to the tests by ctest's environment.
namespace kavo::test {

// A generated model (or other fixture file) in the test model folder.
std::string model_path(const std::string& file_name);

// The weights folder built from the real models; empty if it has not been built.
std::string weights_dir();

// A fresh, empty temporary folder unique to the calling test.
std::string temp_dir();

}  // namespace kavo::test
