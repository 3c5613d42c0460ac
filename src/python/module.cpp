// The _kavo_core extension module: the engine as a class, and a function that
// keeps one shared engine per process.

#include <memory>
#include <string>
#include <vector>

#include <Python.h>
#include <pybind11/pybind11.h>

#include "kavo/model_session.h"
#include "kavo/ocr_engine.h"
#include "version_gate.h"

namespace py = pybind11;

namespace {

// Two levels are needed because # does not expand its argument. The outer macro expands
// PY_MAJOR_VERSION to its number first, and the inner one quotes that number; quoting directly
// would give the text "PY_MAJOR_VERSION".
#define KAVO_STRINGIFY2(x) #x
#define KAVO_STRINGIFY(x) KAVO_STRINGIFY2(x)
// Adjacent literals join, so major 3 and minor 11 give "3.11".
constexpr const char* compiled_python = KAVO_STRINGIFY(PY_MAJOR_VERSION) "." KAVO_STRINGIFY(PY_MINOR_VERSION);

constexpr const char* module_doc = "KAVO C++ OCR engine with ONNX Runtime backend";

constexpr const char* class_doc =
    "Unified OCR pipeline: Detection \u2192 Classification \u2192 Recognition.\n\n"
    "Args:\n"
    "    weights_dir (str): directory containing all .onnx and vocab.json files.\n";

constexpr const char* extract_doc =
    "Run the full OCR pipeline on an image file.\n\n"
    "Args:\n"
    "    filepath (str): path to input image.\n"
    "    lang (str): 'vi' for Vietnamese (VietOCR) or 'en' for English (CTC).\n"
    "    save_annotated (bool): write annotated image alongside input.\n"
    "    annotated_path (str): custom path for annotated image.\n"
    "    return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; "
    "otherwise return list of strings.\n";

constexpr const char* extract_text_cpp_doc =
    "Run OCR using the module-level singleton engine.\n\n"
    "Args:\n"
    "    filepath (str): path to input image.\n"
    "    weights_dir (str): directory containing model weights.\n"
    "    save_annotated (bool): write annotated image.\n"
    "    annotated_path (str): custom annotated image path.\n"
    "    lang (str): 'vi' or 'en'.\n"
    "    return_dict (bool): return structured dicts instead of plain strings.\n";

// The engine behind extract_text_cpp and the directory it was built with.
std::unique_ptr<kavo::OcrEngine> singleton_engine;
// Changes only together with singleton_engine, so it names the directory of the engine in place.
std::string singleton_weights_dir;

// Builds a list of strings, or of dicts with text, confidence and box, in the reading order of the
// results. One text that is not valid UTF-8 makes the whole call fail, in both forms.
py::object to_python(const std::vector<kavo::OcrResult>& results, bool return_dict) {
    py::list out;
    for (const kavo::OcrResult& result : results) {
        // py::str decodes strictly: invalid UTF-8 raises UnicodeDecodeError.
        py::str text(result.text);
        if (!return_dict) {
            out.append(text);
            continue;
        }
        py::list box;
        for (const cv::Point& point : result.box) {
            // Corners become (x, y) tuples of ints, in the order top-left, top-right,
            // bottom-right, bottom-left.
            box.append(py::make_tuple(point.x, point.y));
        }
        py::dict record;
        record["text"] = text;
        record["confidence"] = py::float_(static_cast<double>(result.confidence));
        record["box"] = box;
        out.append(record);
    }
    // Hands the list's reference over to the returned object instead of taking a second one.
    return std::move(out);
}

// Bound as the extract method of OcrEngine: the engine parameter takes the place of self, and
// return_dict is handled here because the engine itself knows nothing of Python types.
py::object engine_extract(kavo::OcrEngine& engine, const std::string& filepath, const std::string& lang,
                          bool save_annotated, const std::string& annotated_path, bool return_dict) {
    return to_python(engine.extract(filepath, lang, save_annotated, annotated_path), return_dict);
}

py::object extract_text_cpp(const std::string& filepath, const std::string& weights_dir, bool save_annotated,
                            const std::string& annotated_path, const std::string& lang, bool return_dict) {
    // Reuse keeps the models that are already loaded. The paths are compared as plain text, so
    // "weights" and "weights/" count as different directories, and switching between them rebuilds
    // the engine and loads its models again.
    if (!singleton_engine || singleton_weights_dir != weights_dir) {
        auto fresh = std::make_unique<kavo::OcrEngine>(weights_dir);
        singleton_engine = std::move(fresh);  // the old engine goes only once the new one exists
        singleton_weights_dir = weights_dir;
    }
    return to_python(singleton_engine->extract(filepath, lang, save_annotated, annotated_path), return_dict);
}

}  // namespace

PYBIND11_MODULE(_kavo_core, m) {
    // Compares the Python version of the build with that of the running interpreter. This comes
    // before the other setup, so a mismatch ends as an ImportError with a readable message.
    const std::string version_error = kavo::python::interpreter_version_error(compiled_python, Py_GetVersion());
    if (!version_error.empty()) {
        throw py::import_error(version_error);
    }
    // Sets up the ONNX Runtime API before any engine can be created. A failure is passed on as
    // ImportError, so callers that guard the import see the type they expect.
    try {
        kavo::runtime::init_api();
    } catch (const std::exception& e) {
        throw py::import_error(e.what());
    }

    m.doc() = module_doc;

    py::class_<kavo::OcrEngine, std::unique_ptr<kavo::OcrEngine>>(m, "OcrEngine", class_doc)
        .def(py::init<const std::string&>(), py::arg("weights_dir"))
        .def("extract", &engine_extract, py::arg("filepath"), py::arg("lang") = "vi",
             py::arg("save_annotated") = false, py::arg("annotated_path") = "", py::arg("return_dict") = false,
             extract_doc);

    // The positional order differs from OcrEngine.extract: weights_dir is second here and lang
    // comes after annotated_path. Both orders and the defaults are part of the Python interface,
    // so changing them breaks callers that pass arguments by position.
    m.def("extract_text_cpp", &extract_text_cpp, py::arg("filepath"), py::arg("weights_dir"),
          py::arg("save_annotated") = false, py::arg("annotated_path") = "", py::arg("lang") = "vi",
          py::arg("return_dict") = false, extract_text_cpp_doc);
}
