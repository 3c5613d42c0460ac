"""The weights builder: class index list, graph edits, contract checks, folder build."""

import io
import json
import pathlib
import tarfile

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper
from onnx.reference import ReferenceEvaluator

import build_weights as bw
import kavo_weights as kw

REPO = pathlib.Path(__file__).resolve().parents[2]
CACHE = REPO / ".cache" / "downloads"

# A key file whose lines are known by heart: a CJK line, the ideographic space,
# printable ASCII from "~" down to "!", another CJK line. Character c sits on
# line 2 + (0x7E - ord(c)), so its class is 129 - ord(c); the space class is 98.
FAKE_KEYS = ["中", "\u3000"] + [chr(b) for b in range(0x7E, 0x20, -1)] + ["文"]
FAKE_SPACE_CLASS = 98

# (table entry, character, class in the fake key file, class in ppocr_keys_v1.txt)
INDEX_CASES = [
    (0, "blank", 0, 0),
    (1, "0", 81, 26),
    (10, "9", 72, 1109),
    (11, ":", 71, 32),
    (17, "@", 65, 1529),
    (18, "A", 64, 1221),
    (43, "Z", 39, 4136),
    (44, "[", 38, 1105),
    (49, "`", 33, 5335),
    (50, "a", 32, 4544),
    (75, "z", 7, 3316),
    (76, "{", 6, 5489),
    (79, "~", 3, 4128),
    (80, "!", 96, 166),
    (94, "/", 82, 487),
    (95, " ", FAKE_SPACE_CLASS, 6624),
    (96, " ", FAKE_SPACE_CLASS, 6624),
]


def write_keys(path, keys, newline="\n"):
    path.write_bytes((newline.join(keys) + newline).encode("utf-8"))
    return path


@pytest.fixture(scope="module")
def real_assets():
    pins = bw.read_pins()
    tarball = CACHE / pins.tarball_name
    if not tarball.is_file():
        pytest.fail(f"{tarball} is missing; run scripts/weights.sh")
    data = tarball.read_bytes()
    bw.check_integrity(data, pins.integrity, tarball)
    return bw.extract_assets(data)


# ------------------------------------------------------------------ index list


@pytest.mark.parametrize("newline", ["\n", "\r\n"])
def test_fake_key_file_classes(tmp_path, newline):
    path = write_keys(tmp_path / "keys.txt", FAKE_KEYS, newline)
    keys = kw.read_keys(path.read_text(encoding="utf-8"))
    assert keys == FAKE_KEYS  # the ideographic space line survives, line ends do not
    indices = kw.class_indices(keys)
    assert len(indices) == 97
    for entry, char, fake_class, _ in INDEX_CASES:
        assert kw.english_table()[entry] == char
        assert indices[entry] == fake_class, f"entry {entry} {char!r}"


def test_real_key_file_classes(real_assets):
    keys = kw.read_keys(real_assets[bw.KEYS_SOURCE].decode("utf-8"))
    assert len(keys) == 6623
    indices = kw.class_indices(keys)
    for entry, char, _, real_class in INDEX_CASES:
        assert indices[entry] == real_class, f"entry {entry} {char!r}"
    # Every character of the table has its own class.
    assert len(set(indices[1:95])) == 94


@pytest.mark.parametrize("char", ["@", "~", "!", "0"])
def test_missing_character_is_named(char):
    keys = [k for k in FAKE_KEYS if k != char]
    with pytest.raises(kw.MissingCharacterError, match=f"'{char}'.*English class"):
        kw.class_indices(keys, "keys.txt")


def test_duplicated_character_is_rejected():
    with pytest.raises(kw.WeightsError, match=r"'A' on several lines \[64, 98\]"):
        kw.class_indices(FAKE_KEYS + ["A"])


# ------------------------------------------------------- synthetic PaddleOCR-like models


def make_model(nodes, x_dims, out_name, out_dims, initializers=(), opset=11):
    graph = helper.make_graph(
        nodes, "paddle_like",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_dims)],
        [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, out_dims)],
        initializer=[numpy_helper.from_array(np.asarray(a, dtype=np.float32), n) for n, a in initializers])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def detector_model():
    """[N,3,H,W] -> sigmoid of the channel mean, [N,1,H,W]."""
    nodes = [helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=1),
             helper.make_node("Sigmoid", ["mean"], ["sigmoid_0.tmp_0"])]
    return make_model(nodes, ["N", 3, "H", "W"], "sigmoid_0.tmp_0", ["N", 1, "H", "W"])


def classifier_model():
    """[N,3,H,W] -> softmax over two classes of the per-channel means, [N,2]."""
    weights = np.array([[1.0, -1.0], [0.5, 2.0], [-3.0, 0.25]])
    nodes = [helper.make_node("ReduceMean", ["x"], ["mean"], axes=[2, 3], keepdims=0),
             helper.make_node("MatMul", ["mean", "w"], ["logits"]),
             helper.make_node("Softmax", ["logits"], ["softmax_0.tmp_0"], axis=1)]
    return make_model(nodes, ["N", 3, "H", "W"], "softmax_0.tmp_0", ["N", 2], [("w", weights)])


def recognizer_model(classes):
    """[N,3,48,W] -> softmax over `classes` per column, [N,W,classes]."""
    rng = np.random.default_rng(7)
    nodes = [helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1, 2], keepdims=0),
             helper.make_node("Unsqueeze", ["mean"], ["column"], axes=[2]),
             helper.make_node("MatMul", ["column", "w"], ["scaled"]),
             helper.make_node("Add", ["scaled", "b"], ["logits"]),
             helper.make_node("Softmax", ["logits"], ["softmax_11.tmp_0"], axis=2)]
    return make_model(nodes, ["N", 3, 48, "W"], "softmax_11.tmp_0", ["N", "T", classes],
                      [("w", rng.normal(size=(1, classes)) * 20), ("b", rng.normal(size=classes) * 5)])


def run(model, x):
    session = ReferenceEvaluator(model)
    (result,) = session.run(None, {session.input_names[0]: x.astype(np.float32)})
    return result


def rand(*shape):
    return np.random.default_rng(3).uniform(-2, 2, size=shape).astype(np.float32)


# --------------------------------------------------------------------- graph edits


def test_detection_edit_renames_output_only():
    original = detector_model()
    edited = kw.edit_detection(detector_model())
    assert [i.name for i in edited.graph.input] == ["x"]
    assert [o.name for o in edited.graph.output] == ["output"]
    kw.check_contract(edited, kw.DETECTION)
    x = rand(2, 3, 32, 64)
    np.testing.assert_array_equal(run(edited, x), run(original, x))


def test_classification_edit_gives_log_probabilities():
    original = classifier_model()
    edited = kw.edit_classification(classifier_model())
    assert [i.name for i in edited.graph.input] == ["x"]
    assert kw._dims(edited.graph.input[0])[1:] == [3, 48, 192]
    kw.check_contract(edited, kw.CLASSIFICATION)
    x = rand(3, 3, 48, 192)
    probs = run(original, x)
    scores = run(edited, x)
    assert scores.shape == (3, 2)
    np.testing.assert_allclose(np.exp(scores), probs, rtol=1e-5)
    # What the engine computes from the edited output: its own softmax.
    softmax = np.exp(scores) / np.exp(scores).sum(axis=1, keepdims=True)
    np.testing.assert_allclose(softmax, probs, rtol=1e-5)


def test_log_floors_zero_probabilities():
    nodes = [helper.make_node("Identity", ["x"], ["softmax_0.tmp_0"])]
    model = make_model(nodes, ["N", 2], "softmax_0.tmp_0", ["N", 2])
    kw.rename_output(kw.append_log(model))
    scores = run(model, np.array([[0.0, 1.0], [0.25, 0.75]]))
    expected = np.log(np.float32([[1e-30, 1.0], [0.25, 0.75]]))
    np.testing.assert_allclose(scores, expected, rtol=1e-6)
    assert np.isfinite(scores).all()


def test_recognition_edit_gathers_table_classes():
    classes = len(FAKE_KEYS) + 2
    original = recognizer_model(classes)
    # The fake network emits one step per input column.
    edited = kw.edit_recognition(recognizer_model(classes), FAKE_KEYS, stride=1)
    assert [i.name for i in edited.graph.input] == ["x"]
    kw.check_contract(edited, kw.RECOGNITION)
    x = rand(2, 3, 48, 40)
    probs = run(original, x)
    scores = run(edited, x)
    assert scores.shape == (2, 40, 97)
    # The space class is a priori exp(SPACE_LOG_PRIOR) times more likely, then renormalised.
    log_probs = np.log(np.maximum(probs, np.float32(1e-30)))
    log_probs[:, :, kw.space_class(FAKE_KEYS)] += kw.SPACE_LOG_PRIOR
    log_probs -= np.log(np.exp(log_probs).sum(axis=2, keepdims=True))
    for entry, char, fake_class, _ in INDEX_CASES:
        np.testing.assert_allclose(scores[:, :, entry], log_probs[:, :, fake_class], rtol=1e-5, atol=1e-5,
                                   err_msg=f"{entry} {char!r}")
    space_vs_blank = scores[:, :, 95] - scores[:, :, 0]
    original_space_vs_blank = np.log(probs[:, :, kw.space_class(FAKE_KEYS)]) - np.log(probs[:, :, 0])
    np.testing.assert_allclose(space_vs_blank, original_space_vs_blank + kw.SPACE_LOG_PRIOR, atol=1e-4)
    # Both space entries score the one space class, so only one of them counts towards the total.
    np.testing.assert_array_equal(scores[:, :, 95], scores[:, :, 96])
    assert (np.exp(scores[:, :, :96]).sum(axis=2) <= 1 + 1e-4).all()


def test_recognition_runs_each_crop_on_its_content_columns():
    classes = len(FAKE_KEYS) + 2
    edited = kw.edit_recognition(recognizer_model(classes), FAKE_KEYS, least_width=8, stride=1)
    x = rand(3, 3, 48, 30)
    x[0, :, :, 12:] = 0.0  # padded after 12 columns
    x[1, :, :, 5:] = 0.0   # padded after 5 columns: still run on the least width, 8
    x[2, 0, 7, :] = 0.0    # a zero in channel 0 is not padding while its column has other values
    scores = run(edited, x)
    assert scores.shape == (3, 30, 97)
    alone = [run(edited, x[0:1, :, :, :12]), run(edited, x[1:2, :, :, :8]), run(edited, x[2:3])]
    np.testing.assert_allclose(scores[0, :12], alone[0][0], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(scores[1, :8], alone[1][0], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(scores[2], alone[2][0], rtol=1e-5, atol=1e-6)
    # Filler steps are blanks: the blank scores 0, every other class far below.
    for item, used in ((0, 12), (1, 8)):
        filler = scores[item, used:]
        assert (filler[:, 0] == 0.0).all() and (filler[:, 1:] <= -1e3).all()
    # Without the cut the padded columns would change what the first item reads.
    unwrapped = recognizer_model(classes)
    assert scores[0, 12:].argmax(axis=1).tolist() == [0] * 18
    assert run(unwrapped, x)[0, 12:].argmax(axis=1).tolist() != [0] * 18


def test_recognition_edit_rejects_foreign_key_file():
    with pytest.raises(kw.WeightsError, match=r"does not fit the key file: expected \[N, T, 99\]"):
        kw.edit_recognition(recognizer_model(6625), FAKE_KEYS)


def test_gather_rejects_indices_past_the_classes():
    with pytest.raises(kw.WeightsError, match=r"\[7\] are outside the 5 classes"):
        kw.append_gather(recognizer_model(5), [0, 4, 7], axis=2)


# ------------------------------------------------------------------ contract checks


def set_dim(value, axis, size):
    dim = value.type.tensor_type.shape.dim[axis]
    dim.Clear()
    dim.dim_value = size


def rename_graph_output(model, name):
    model.graph.output[0].name = name
    model.graph.node[-1].output[0] = name


CONTRACT_BREAKS = [
    ("output name", lambda: kw.edit_detection(detector_model()), kw.DETECTION,
     lambda m: rename_graph_output(m, "probs"), r"outputs \['probs'\], expected only 'output'"),
    ("fixed batch", lambda: kw.edit_detection(detector_model()), kw.DETECTION,
     lambda m: set_dim(m.graph.input[0], 0, 1), r"input 'x' has shape \[1, 3, 'H', 'W'\]: axis 0 is fixed"),
    ("two map channels", lambda: kw.edit_detection(detector_model()), kw.DETECTION,
     lambda m: set_dim(m.graph.output[0], 1, 2), r"output 'output' .*axis 1 is 2, expected 1"),
    ("classifier width", lambda: kw.edit_classification(classifier_model()), kw.CLASSIFICATION,
     lambda m: set_dim(m.graph.input[0], 3, 160), r"axis 3 is 160, expected 192"),
    ("classifier classes", lambda: kw.edit_classification(classifier_model()), kw.CLASSIFICATION,
     lambda m: set_dim(m.graph.output[0], 1, 3), r"axis 1 is 3, expected 2"),
    ("recognizer classes", lambda: kw.edit_recognition(recognizer_model(99), FAKE_KEYS), kw.RECOGNITION,
     lambda m: set_dim(m.graph.output[0], 2, 96), r"axis 2 is 96, expected 97"),
    ("recognizer height", lambda: kw.edit_recognition(recognizer_model(99), FAKE_KEYS), kw.RECOGNITION,
     lambda m: set_dim(m.graph.input[0], 2, 32), r"axis 2 is 32, expected 48"),
    ("output rank", lambda: kw.edit_classification(classifier_model()), kw.CLASSIFICATION,
     lambda m: m.graph.output[0].type.tensor_type.shape.dim.add().CopyFrom(
         m.graph.output[0].type.tensor_type.shape.dim[1]), r"rank 3, expected 2"),
    ("input type", lambda: kw.edit_detection(detector_model()), kw.DETECTION,
     lambda m: setattr(m.graph.input[0].type.tensor_type, "elem_type", TensorProto.DOUBLE), r"is DOUBLE, not FLOAT"),
]


@pytest.mark.parametrize("make, contract, brk, message", [c[1:] for c in CONTRACT_BREAKS],
                         ids=[c[0] for c in CONTRACT_BREAKS])
def test_contract_breaks_are_reported(make, contract, brk, message):
    model = make()
    kw.check_contract(model, contract)
    brk(model)
    with pytest.raises(kw.WeightsError, match=message):
        kw.check_contract(model, contract)


# ------------------------------------------------------------- package and folder


def test_sri_integrity():
    # Known SHA-512 of the empty string.
    empty = "sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="
    assert bw.sri_sha512(b"") == empty
    bw.check_integrity(b"", empty, "empty")
    with pytest.raises(kw.WeightsError, match=r"x.tgz fails its integrity check: got sha512-.*expected " +
                       empty.replace("+", r"\+")):
        bw.check_integrity(b"tampered", empty, "x.tgz")


def test_pins_come_from_deps_env():
    text = (REPO / "scripts" / "deps.env").read_text(encoding="utf-8")
    pins = bw.read_pins()
    for value in (pins.package, pins.version, pins.integrity):
        assert f"={value}\n" in text
    assert pins.tarball_name == f"{pins.package[1:].replace('/', '-')}-{pins.version}.tgz"


def package_tarball(assets):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, data in assets.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


@pytest.fixture
def fake_package():
    """A package tarball laid out like the real one, with the synthetic models."""
    assets = {
        bw.ASSETS + bw.DET_SOURCE: detector_model().SerializeToString(),
        bw.ASSETS + bw.CLS_SOURCE: classifier_model().SerializeToString(),
        bw.ASSETS + bw.REC_SOURCE: recognizer_model(len(FAKE_KEYS) + 2).SerializeToString(),
        bw.ASSETS + bw.KEYS_SOURCE: ("\n".join(FAKE_KEYS)).encode("utf-8"),
        "package/package.json": b'{"name": "@test/models"}',
    }
    data = package_tarball(assets)
    return bw.Pins("@test/models", "0.0.1", bw.sri_sha512(data)), data


class Fetcher:
    """Stands in for npm pack: writes `data` as the tarball and counts calls."""

    def __init__(self, data):
        self.data, self.calls = data, 0

    def __call__(self, pins, cache_dir):
        self.calls += 1
        (cache_dir / pins.tarball_name).write_bytes(self.data)


def test_build_writes_contract_models_and_skips_when_current(tmp_path, fake_package):
    pins, data = fake_package
    cache, out = tmp_path / "cache", tmp_path / "weights"
    fetch = Fetcher(data)
    assert bw.build_weights(out, cache, pins, fetch) is True
    assert fetch.calls == 1
    for output in bw.OUTPUTS:
        kw.check_contract(onnx.load(str(out / output.file)), output.contract)
    notice = (out / bw.NOTICE_NAME).read_text(encoding="utf-8")
    for text in ["@test/models", "0.0.1", pins.integrity, "MIT", bw.DET_SOURCE, bw.CLS_SOURCE,
                 bw.REC_SOURCE, "Log", "Gather", "model_encoder.onnx", "vocab.json"]:
        assert text in notice
    assert json.loads((out / bw.STAMP_NAME).read_text())["integrity"] == pins.integrity
    before = {p.name: p.stat().st_mtime_ns for p in out.iterdir()}

    assert bw.build_weights(out, cache, pins, fetch) is False
    assert fetch.calls == 1  # the cached tarball passed its check
    assert {p.name: p.stat().st_mtime_ns for p in out.iterdir()} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cache", "weights"]


def test_bad_cached_tarball_is_fetched_again(tmp_path, fake_package):
    pins, data = fake_package
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / pins.tarball_name).write_bytes(data[:-10])
    fetch = Fetcher(data)
    assert bw.build_weights(tmp_path / "weights", cache, pins, fetch) is True
    assert fetch.calls == 1
    assert (cache / pins.tarball_name).read_bytes() == data


def test_failed_integrity_leaves_no_folder(tmp_path, fake_package):
    pins, data = fake_package
    with pytest.raises(kw.WeightsError, match="fails its integrity check"):
        bw.build_weights(tmp_path / "weights", tmp_path / "cache", pins, Fetcher(data + b"x"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cache"]


def test_failed_model_check_keeps_the_old_folder(tmp_path, fake_package):
    pins, _ = fake_package
    out = tmp_path / "weights"
    out.mkdir()
    (out / "detection.onnx").write_bytes(b"old")
    broken = {bw.ASSETS + bw.DET_SOURCE: detector_model().SerializeToString(),
              bw.ASSETS + bw.CLS_SOURCE: recognizer_model(5).SerializeToString(),  # wrong model
              bw.ASSETS + bw.REC_SOURCE: recognizer_model(len(FAKE_KEYS) + 2).SerializeToString(),
              bw.ASSETS + bw.KEYS_SOURCE: "\n".join(FAKE_KEYS).encode("utf-8")}
    data = package_tarball(broken)
    pins = bw.Pins(pins.package, pins.version, bw.sri_sha512(data))
    with pytest.raises(kw.WeightsError, match="classification"):
        bw.build_weights(out, tmp_path / "cache", pins, Fetcher(data))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cache", "weights"]
    assert (out / "detection.onnx").read_bytes() == b"old"


def test_missing_asset_is_named(tmp_path, fake_package):
    data = package_tarball({bw.ASSETS + bw.DET_SOURCE: b"x"})
    pins = bw.Pins("@test/models", "0.0.1", bw.sri_sha512(data))
    with pytest.raises(kw.WeightsError, match=bw.KEYS_SOURCE):
        bw.build_weights(tmp_path / "weights", tmp_path / "cache", pins, Fetcher(data))


def test_rebuild_keeps_files_the_user_added(tmp_path, fake_package):
    pins, data = fake_package
    out = tmp_path / "weights"
    out.mkdir()
    (out / "vocab.json").write_text('{"itos": []}')
    (out / "detection.onnx").write_bytes(b"stale")
    (out / bw.STAMP_NAME).write_text('{"tool_version": 0}')
    assert bw.build_weights(out, tmp_path / "cache", pins, Fetcher(data)) is True
    assert (out / "vocab.json").read_text() == '{"itos": []}'
    kw.check_contract(onnx.load(str(out / "detection.onnx")), kw.DETECTION)
