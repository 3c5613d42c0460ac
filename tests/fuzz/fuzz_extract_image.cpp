// libFuzzer target: arbitrary bytes as the image file of OcrEngine::extract,
// over the generated models named by KAVO_FUZZ_MODELS (tests/models/generate.py).
#include <memory>

#include "fuzz_entries.h"
#include "kavo/model_session.h"

namespace {

std::unique_ptr<kavo::OcrEngine> engine;
std::string image_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* models = std::getenv("KAVO_FUZZ_MODELS");
    if (models == nullptr || *models == '\0') kavo::fuzz::fail("KAVO_FUZZ_MODELS is not set");
    kavo::runtime::init_api();
    engine = std::make_unique<kavo::OcrEngine>(
        kavo::fuzz::make_weights(models, kavo::fuzz::scratch_path("weights")));
    image_path = kavo::fuzz::scratch_path("image");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kavo::fuzz::extract_image(*engine, image_path, data, size);
    return 0;
}
