/*
 * Resolves test paths from the environment and gives tests scratch folders. model_path and
 * weights_dir both go through env_or_throw, so an unset variable stops them with an exception;
 * temp_dir instead depends on a test being in progress.
 */
#include "test_support.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kavo::test {

namespace {

std::string env_or_throw(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(name) + " is not set; run the tests through ctest");
    }
    return value;
}

}  // namespace

std::string model_path(const std::string& file_name) {
    return (std::filesystem::path(env_or_throw("KAVO_TEST_MODELS")) / file_name).string();
}

std::string weights_dir() {
    const std::string dir = env_or_throw("KAVO_WEIGHTS_DIR");
    // One model file stands for the whole folder; the others are not checked.
    return std::filesystem::exists(std::filesystem::path(dir) / "detection.onnx") ? dir : std::string();
}

std::string temp_dir() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterized names contain slashes, which would otherwise create nested folders.
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kavo_tests" / name;
    // Clearing first removes leftovers of earlier runs, but a second call in the same test also
    // deletes what the first call's folder held.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace kavo::test
