// libFuzzer target: arbitrary id lists through Vocab::decode.
#include "fuzz_entries.h"

namespace {

const kavo::Vocab& vocab() {
    // Built on the first call and reused, so the inputs that follow skip file writing and parsing.
    static const kavo::Vocab loaded = [] {
        const std::string path = kavo::fuzz::scratch_path("decode_vocab.json");
        std::ofstream(path, std::ios::binary) << kavo::fuzz::decode_vocab_json();
        return kavo::Vocab(path);
    }();
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A broken rule aborts inside this call, so returning 0 means the checks held.
    kavo::fuzz::vocab_decode(vocab(), data, size);
    return 0;
}
