#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kavo/ocr_result.h"

namespace kavo {

class Detection;
class Classification;
class RecognitionEn;
class RecognitionVi;

// Runs the whole OCR pipeline for one image; creates each model wrapper on first need.
class OcrEngine {
public:
    explicit OcrEngine(const std::string& weights_dir);
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;

    // `weights_dir` joined with `file_name`; neither normalised nor checked.
    std::string weight_path(const std::string& file_name) const;

    Detection* get_detection();
    Classification* get_classification();
    RecognitionEn* get_rec_en();
    RecognitionVi* get_rec_vi();

    // One record per detected region, in reading order. `lang` is "vi" or "en".
    std::vector<OcrResult> extract(const std::string& filepath, const std::string& lang,
                                   bool save_annotated, const std::string& annotated_path);

private:
    const std::string weights_dir;
    std::unique_ptr<Detection> detection;
    std::unique_ptr<Classification> classification;
    std::unique_ptr<RecognitionEn> rec_en;
    std::unique_ptr<RecognitionVi> rec_vi;
};

}  // namespace kavo
