"""English recognizers whose output spells the batch width and the crop's green value.

Input x [N, 3, 48, W]. Output [N, 2, 97]: step 0 is won by class W / 16 (integer
division), step 1 by class round(127.5 * max of channel 1), which for a crop of uniform
green value g is g (padding is 0 there). Winning scores are 10, all others 0. So the
decoded text of a crop is characters[W / 16] followed by characters[g], and a test sees
both the width of the run a crop went through and which crop it was.
"""

import numpy as np
from onnx import TensorProto, helper

from onnx_helpers import constant, green_value_nodes, save, tensor_input, tensor_output

WIDTH_DIVISOR = 16


def _echo_nodes(classes):
    """x -> "scores" [N, 2, classes]."""
    # Green value of each crop -> [N]
    return green_value_nodes("green_class") + [
        # Batch width / 16, repeated for every crop -> [N]
        helper.make_node("Shape", ["x"], ["x_shape"]),
        constant("width_axis", np.array(3, dtype=np.int64)),
        helper.make_node("Gather", ["x_shape", "width_axis"], ["width"], axis=0),
        constant("divisor", np.array(WIDTH_DIVISOR, dtype=np.int64)),
        helper.make_node("Div", ["width", "divisor"], ["width_class_scalar"]),
        constant("zero", np.array(0, dtype=np.int64)),
        helper.make_node("Mul", ["green_class", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "width_class_scalar"], ["width_class"]),
        # [N, 2] class ids -> one-hot scores
        constant("step_axis", np.array([1], dtype=np.int64)),
        helper.make_node("Unsqueeze", ["width_class", "step_axis"], ["step0"]),
        helper.make_node("Unsqueeze", ["green_class", "step_axis"], ["step1"]),
        helper.make_node("Concat", ["step0", "step1"], ["winners"], axis=1),
        constant("depth", np.array([classes], dtype=np.int64)),
        constant("off_on", np.array([0.0, 10.0], dtype=np.float32)),
        helper.make_node("OneHot", ["winners", "depth", "off_on"], ["scores"], axis=-1),
    ]


def _model(path, width="W", tail=(), classes=97, output_name="output", output_type=TensorProto.FLOAT, rank=3):
    nodes = _echo_nodes(classes)
    nodes += list(tail) or [helper.make_node("Identity", ["scores"], ["result"])]
    nodes.append(helper.make_node("Identity", ["result"], [output_name]))
    graph = helper.make_graph(nodes, "width_echo", [tensor_input("x", ["N", 3, 48, width])],
                              [tensor_output(output_name, output_type, rank)])
    save(graph, path)


def build(out_dir):
    _model(out_dir / "recognition_en_echo.onnx")
    _model(out_dir / "recognition_en_echo_fixed.onnx", width=320)
    _model(out_dir / "recognition_en_no_steps.onnx", tail=[
        constant("first", np.array([0], dtype=np.int64)),
        constant("steps_axis", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", ["scores", "first", "first", "steps_axis"], ["result"])])
    # Broken contracts.
    _model(out_dir / "recognition_en_rank2_output.onnx", rank=2, tail=[
        constant("flat_rows", np.array([0, -1], dtype=np.int64)),
        helper.make_node("Reshape", ["scores", "flat_rows"], ["result"])])
    _model(out_dir / "recognition_en_double_batch.onnx", tail=[
        helper.make_node("Concat", ["scores", "scores"], ["result"], axis=0)])
    _model(out_dir / "recognition_en_96_classes.onnx", classes=96)
    _model(out_dir / "recognition_en_double_output.onnx", output_type=TensorProto.DOUBLE, tail=[
        helper.make_node("Cast", ["scores"], ["result"], to=TensorProto.DOUBLE)])
    _model(out_dir / "recognition_en_wrong_output_name.onnx", output_name="probabilities")
