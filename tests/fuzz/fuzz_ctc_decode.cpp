// libFuzzer target: arbitrary score rows through CTCDecoder::decode_single.
#include "fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kavo::CTCDecoder decoder;
    kavo::fuzz::ctc_decode(decoder, data, size);
    return 0;
}
