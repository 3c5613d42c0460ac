"""A consistent set of small models for whole-pipeline tests of the engine.

- engine_detection_dark.onnx: a "detector" whose text probability is high where
  the image is dark, so black rectangles on white become regions.
- engine_classification_upright.onnx: every crop upright with probability ~1.
- engine_recognition_hi.onnx: every crop reads "Hi" (CTC steps H, blank, i, blank).
- engine_recognition_blank.onnx: every crop reads "" (all blanks).
"""

import numpy as np
from onnx import TensorProto, helper

from onnx_helpers import constant, save, tensor_input, tensor_output

CLASSES = 97


def dark_detector(path):
    # The input is normalised per channel to roughly [-2.1, 2.6]; black is
    # about -2, white about +2. Probability = sigmoid(-8 * channel mean).
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=1),
        constant("gain", np.array(-8.0, dtype=np.float32)),
        helper.make_node("Mul", ["mean", "gain"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["output"]),
    ]
    graph = helper.make_graph(nodes, "dark_detector", [tensor_input("x", ["N", 3, "H", "W"])],
                              [tensor_output("output")])
    save(graph, path)


def batch_of(name, per_item, x="x"):
    """Nodes that repeat the constant `per_item` (shape [1, ...]) along the batch of `x`."""
    rest = list(per_item.shape[1:])
    return [
        constant(f"{name}_item", per_item.astype(np.float32)),
        helper.make_node("Shape", [x], [f"{name}_xshape"]),
        constant(f"{name}_zero", np.array([0], dtype=np.int64)),
        constant(f"{name}_one", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", [f"{name}_xshape", f"{name}_zero", f"{name}_one"], [f"{name}_n"]),
        constant(f"{name}_rest", np.array(rest, dtype=np.int64)),
        helper.make_node("Concat", [f"{name}_n", f"{name}_rest"], [f"{name}_shape"], axis=0),
        helper.make_node("Expand", [f"{name}_item", f"{name}_shape"], ["output"]),
    ]


def upright_classifier(path):
    scores = np.array([[0.0, -20.0]], dtype=np.float32)
    graph = helper.make_graph(batch_of("cls", scores), "upright", [tensor_input("x", ["N", 3, 48, 192])],
                              [tensor_output("output", rank=2)])
    save(graph, path)


def script_recognizer(path, classes_per_step):
    steps = np.zeros((1, len(classes_per_step), CLASSES), dtype=np.float32)
    for t, k in enumerate(classes_per_step):
        steps[0, t, k] = 10.0
    graph = helper.make_graph(batch_of("rec", steps), "script", [tensor_input("x", ["N", 3, 48, "W"])],
                              [tensor_output("output", rank=3)])
    save(graph, path)


def build(out_dir):
    dark_detector(out_dir / "engine_detection_dark.onnx")
    upright_classifier(out_dir / "engine_classification_upright.onnx")
    h, i = 18 + 7, 50 + 8  # table ids of "H" and "i"
    script_recognizer(out_dir / "engine_recognition_hi.onnx", [h, 0, i, 0])
    script_recognizer(out_dir / "engine_recognition_blank.onnx", [0, 0, 0])
