// libFuzzer target: arbitrary bytes as a vocabulary file.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = kavo::fuzz::scratch_path("vocab.json");
    kavo::fuzz::vocab_file(path, data, size);
    return 0;
}
