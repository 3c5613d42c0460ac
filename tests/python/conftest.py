import pathlib
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "models"))
sys.path.insert(0, str(REPO / "tools"))

import generate  # noqa: E402


@pytest.fixture(scope="session")
def test_models(tmp_path_factory):
    """Folder of the generated small models."""
    return generate.generate(tmp_path_factory.mktemp("models"))


@pytest.fixture(scope="session")
def real_weights():
    """The weights folder built from the real registry models by scripts/weights.sh."""
    path = REPO / "weights"
    if not (path / "detection.onnx").exists():
        pytest.fail(f"{path} has no detection.onnx; run scripts/weights.sh")
    return path


def make_weights(folder, test_models, **files):
    """A weights folder holding generated models under their engine file names,
    e.g. make_weights(d, models, detection="engine_detection_dark.onnx")."""
    import shutil

    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    names = {"detection": "detection.onnx", "classification": "classification.onnx",
             "recognition": "recognition.onnx", "encoder": "model_encoder.onnx",
             "decoder": "model_decoder.onnx", "vocab": "vocab.json"}
    for key, source in files.items():
        shutil.copyfile(pathlib.Path(test_models) / source, folder / names[key])
    return folder


@pytest.fixture
def pipeline_weights(tmp_path, test_models):
    """Generated detector (dark = text), upright classifier and an English
    recognizer that reads every region as "Hi"."""
    return make_weights(tmp_path / "weights", test_models, detection="engine_detection_dark.onnx",
                        classification="engine_classification_upright.onnx",
                        recognition="engine_recognition_hi.onnx")


# The token table that the generated Vietnamese models are written against.
VI_VOCAB = '{"chars": ["V", "i", "\u1ec7", "t", " ", "N", "a", "m"], "total_vocab_size": 12}'


@pytest.fixture
def generated_weights(tmp_path, test_models):
    """Every file of a weights folder, all generated: the pipeline models above
    plus the scripted Vietnamese encoder and decoder with their vocabulary."""
    folder = make_weights(tmp_path / "generated", test_models, detection="engine_detection_dark.onnx",
                          classification="engine_classification_upright.onnx",
                          recognition="engine_recognition_hi.onnx", encoder="recognition_vi_encoder.onnx",
                          decoder="recognition_vi_decoder_script.onnx")
    (folder / "vocab.json").write_text(VI_VOCAB, encoding="utf-8")
    return folder


@pytest.fixture
def two_block_image(tmp_path):
    """White page with two black bars, the lower one first in memory order of
    nothing in particular: (40..240, 30..70) and (60..300, 120..160)."""
    from PIL import Image, ImageDraw

    image = Image.new("RGB", (400, 200), "white")
    draw = ImageDraw.Draw(image)
    draw.rectangle((60, 120, 299, 159), fill="black")
    draw.rectangle((40, 30, 239, 69), fill="black")
    path = tmp_path / "blocks.png"
    image.save(path)
    return path
