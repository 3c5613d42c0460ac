"""The _kavo_core module: its surface, argument handling, results and errors."""

import shutil

import numpy as np
import pytest

import _kavo_core
from _kavo_core import OcrEngine, extract_text_cpp
from conftest import make_weights

CLASS_DOC = ("Unified OCR pipeline: Detection \u2192 Classification \u2192 Recognition.\n\nArgs:\n"
             "    weights_dir (str): directory containing all .onnx and vocab.json files.\n")
EXTRACT_SIG = ("extract(self: _kavo_core.OcrEngine, filepath: str, lang: str = 'vi', save_annotated: bool = False, "
               "annotated_path: str = '', return_dict: bool = False) -> object")
EXTRACT_DOC = ("Run the full OCR pipeline on an image file.\n\nArgs:\n"
               "    filepath (str): path to input image.\n"
               "    lang (str): 'vi' for Vietnamese (VietOCR) or 'en' for English (CTC).\n"
               "    save_annotated (bool): write annotated image alongside input.\n"
               "    annotated_path (str): custom path for annotated image.\n"
               "    return_dict (bool): if True return list of dicts with 'text', 'confidence', 'box'; "
               "otherwise return list of strings.\n")
FUNCTION_SIG = ("extract_text_cpp(filepath: str, weights_dir: str, save_annotated: bool = False, "
                "annotated_path: str = '', lang: str = 'vi', return_dict: bool = False) -> object")
FUNCTION_DOC = ("Run OCR using the module-level singleton engine.\n\nArgs:\n"
                "    filepath (str): path to input image.\n"
                "    weights_dir (str): directory containing model weights.\n"
                "    save_annotated (bool): write annotated image.\n"
                "    annotated_path (str): custom annotated image path.\n"
                "    lang (str): 'vi' or 'en'.\n"
                "    return_dict (bool): return structured dicts instead of plain strings.\n")

HI_PROBABILITY = 1.0 / (1.0 + 96.0 * np.exp(np.float32(-10.0)))


class TestSurface:
    def test_module_defines_one_class_and_one_function(self):
        public = {name for name in dir(_kavo_core) if not name.startswith("_")}
        assert public == {"OcrEngine", "extract_text_cpp"}
        assert _kavo_core.__doc__ == "KAVO C++ OCR engine with ONNX Runtime backend"

    @pytest.mark.parametrize("obj, expected", [
        (OcrEngine, CLASS_DOC),
        (OcrEngine.extract, f"{EXTRACT_SIG}\n\n{EXTRACT_DOC}"),
        (extract_text_cpp, f"{FUNCTION_SIG}\n\n{FUNCTION_DOC}"),
    ])
    def test_docstrings(self, obj, expected):
        # The binding library ends each overload's text with one more line break.
        assert obj.__doc__ in (expected, expected + "\n")

    def test_constructor_looks_at_nothing(self, tmp_path):
        OcrEngine(str(tmp_path / "does" / "not" / "exist"))


class TestErrors:
    @pytest.mark.parametrize("make_path", [
        lambda d: d / "missing.png",
        lambda d: (d / "notes.txt").write_text("plain text") and d / "notes.txt",
        lambda d: (d / "folder.jpg").mkdir() or d / "folder.jpg",
    ], ids=["missing", "text-file", "directory"])
    def test_unreadable_image_before_any_model(self, tmp_path, make_path):
        path = str(make_path(tmp_path))
        engine = OcrEngine(str(tmp_path / "no-weights"))
        with pytest.raises(RuntimeError) as error:
            engine.extract(path, "en")
        assert str(error.value) == "Cannot read image: " + path
        with pytest.raises(RuntimeError) as error:
            extract_text_cpp(path, str(tmp_path / "no-weights"))
        assert str(error.value) == "Cannot read image: " + path

    def test_missing_model_then_success_on_the_same_engine(self, tmp_path, test_models, two_block_image):
        weights = tmp_path / "w"
        weights.mkdir()
        engine = OcrEngine(str(weights))
        with pytest.raises(RuntimeError, match="detection.onnx"):
            engine.extract(str(two_block_image), "en")
        make_weights(weights, test_models, detection="engine_detection_dark.onnx",
                     classification="engine_classification_upright.onnx",
                     recognition="engine_recognition_hi.onnx")
        assert engine.extract(str(two_block_image), "en") == ["Hi", "Hi"]

    @pytest.mark.parametrize("lang", ["xx", "EN", "en ", "", "Vi"])
    def test_unsupported_language_after_detection(self, pipeline_weights, two_block_image, lang):
        with pytest.raises(RuntimeError) as error:
            OcrEngine(str(pipeline_weights)).extract(str(two_block_image), lang)
        assert str(error.value) == "Unsupported language: " + lang

    def test_unsupported_language_without_regions_is_an_empty_list(self, tmp_path, test_models):
        from PIL import Image

        weights = make_weights(tmp_path / "w", test_models, detection="engine_detection_dark.onnx")
        blank = tmp_path / "blank.png"
        Image.new("RGB", (64, 64), "white").save(blank)
        assert extract_text_cpp(str(blank), str(weights), lang="klingon") == []

    @pytest.mark.parametrize("call", [
        lambda e, p: e.extract(p, 5),
        lambda e, p: e.extract(p, "en", "yes"),
        lambda e, p: e.extract(p, "en", False, None),
        lambda e, p: e.extract(p, "en", False, "", "no"),
        lambda e, p: e.extract(),
        lambda e, p: e.extract(p, colour="red"),
    ])
    def test_bad_arguments_are_type_errors(self, tmp_path, call):
        with pytest.raises(TypeError):
            call(OcrEngine(str(tmp_path)), "page.png")


class TestArguments:
    def test_default_language_is_vietnamese(self, pipeline_weights, two_block_image):
        # The folder has no Vietnamese models, so reaching for them names the encoder.
        with pytest.raises(RuntimeError, match="model_encoder.onnx"):
            OcrEngine(str(pipeline_weights)).extract(str(two_block_image))
        with pytest.raises(RuntimeError, match="model_encoder.onnx"):
            extract_text_cpp(str(two_block_image), str(pipeline_weights))

    def test_method_positional_and_keyword_orders(self, pipeline_weights, two_block_image):
        engine = OcrEngine(str(pipeline_weights))
        path = str(two_block_image)
        assert engine.extract(path, "en") == ["Hi", "Hi"]
        assert engine.extract(path, "en", False, "", False) == ["Hi", "Hi"]
        as_dicts = engine.extract(path, "en", False, "", True)
        assert engine.extract(return_dict=True, lang="en", filepath=path) == as_dicts
        assert [d["text"] for d in as_dicts] == ["Hi", "Hi"]

    def test_function_positional_and_keyword_orders(self, pipeline_weights, two_block_image):
        path, weights = str(two_block_image), str(pipeline_weights)
        assert extract_text_cpp(path, weights, False, "", "en") == ["Hi", "Hi"]
        as_dicts = extract_text_cpp(path, weights, False, "", "en", True)
        assert extract_text_cpp(lang="en", return_dict=True, weights_dir=weights, filepath=path) == as_dicts
        assert isinstance(as_dicts[0], dict)


class TestResults:
    def test_records_in_reading_order_with_ordered_keys(self, pipeline_weights, two_block_image):
        records = OcrEngine(str(pipeline_weights)).extract(str(two_block_image), "en", return_dict=True)
        assert len(records) == 2
        for record in records:
            assert list(record) == ["text", "confidence", "box"]
            assert record["text"] == "Hi"
            assert isinstance(record["confidence"], float)
            # single precision widened exactly
            assert float(np.float32(record["confidence"])) == record["confidence"]
            assert record["confidence"] == pytest.approx(HI_PROBABILITY, rel=1e-5)
            box = record["box"]
            assert isinstance(box, list) and len(box) == 4
            assert all(isinstance(p, tuple) and len(p) == 2 and all(type(v) is int for v in p) for p in box)
            (x0, y0), (x1, y1), (x2, y2), (x3, y3) = box
            assert x0 < x1 and y1 < y2 and x3 < x2 and y0 < y3  # top-left, top-right, bottom-right, bottom-left
        top, bottom = records
        assert top["box"][0][1] < 40 < bottom["box"][0][1]
        assert top["box"][0][0] <= 40 and top["box"][2][0] >= 239

    def test_empty_texts_are_kept(self, tmp_path, test_models, two_block_image):
        weights = make_weights(tmp_path / "w", test_models, detection="engine_detection_dark.onnx",
                               classification="engine_classification_upright.onnx",
                               recognition="engine_recognition_blank.onnx")
        assert OcrEngine(str(weights)).extract(str(two_block_image), "en") == ["", ""]
        records = OcrEngine(str(weights)).extract(str(two_block_image), "en", return_dict=True)
        assert [(r["text"], r["confidence"]) for r in records] == [("", 0.0), ("", 0.0)]


class TestSharedEngine:
    def test_rebuilt_only_for_a_textually_different_directory(self, pipeline_weights, two_block_image):
        path, weights = str(two_block_image), str(pipeline_weights)
        assert extract_text_cpp(path, weights, lang="en") == ["Hi", "Hi"]
        # With the files gone, only the already loaded engine can still answer.
        shutil.rmtree(pipeline_weights)
        assert extract_text_cpp(path, weights, lang="en") == ["Hi", "Hi"]
        with pytest.raises(RuntimeError, match="detection.onnx"):
            extract_text_cpp(path, weights + "/", lang="en")

    def test_kept_after_a_failing_call(self, pipeline_weights, two_block_image, tmp_path):
        path, weights = str(two_block_image), str(pipeline_weights)
        assert extract_text_cpp(path, weights, lang="en") == ["Hi", "Hi"]
        shutil.rmtree(pipeline_weights)
        with pytest.raises(RuntimeError, match="Cannot read image"):
            extract_text_cpp(str(tmp_path / "missing.png"), weights, lang="en")
        with pytest.raises(RuntimeError, match="Unsupported language"):
            extract_text_cpp(path, weights, lang="de")
        assert extract_text_cpp(path, weights, lang="en") == ["Hi", "Hi"]

    def test_instances_do_not_share_models(self, pipeline_weights, two_block_image):
        path = str(two_block_image)
        first = OcrEngine(str(pipeline_weights))
        assert first.extract(path, "en") == ["Hi", "Hi"]
        shutil.rmtree(pipeline_weights)
        assert first.extract(path, "en") == ["Hi", "Hi"]
        with pytest.raises(RuntimeError, match="detection.onnx"):
            OcrEngine(str(pipeline_weights)).extract(path, "en")
