"""Small building blocks for the generated test models."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def tensor_input(name, shape, elem_type=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem_type, shape)


def tensor_output(name, elem_type=TensorProto.FLOAT, rank=4):
    """Output of known rank whose dimensions are left to the runtime."""
    return helper.make_tensor_value_info(name, elem_type, [f"{name}_d{i}" for i in range(rank)])


def constant(name, array):
    """A Constant node producing `array` under `name`."""
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def zeros_like_map_model(path, input_name="x", output_name="output", channels=1):
    """[N, 3, H, W] -> [N, channels, H, W] of zeros (a detector that finds nothing)."""
    nodes = [
        helper.make_node("ReduceMean", ["x_in"], ["mean"], axes=[1], keepdims=1),
        constant("zero", np.array(0.0, dtype=np.float32)),
        helper.make_node("Mul", ["mean", "zero"], ["one_channel"]),
    ]
    if channels == 1:
        nodes.append(helper.make_node("Identity", ["one_channel"], [output_name]))
    else:
        nodes.append(helper.make_node("Concat", ["one_channel"] * channels, [output_name], axis=1))
    nodes[0].input[0] = input_name
    graph = helper.make_graph(nodes, "zeros_map", [tensor_input(input_name, ["N", 3, "H", "W"])],
                              [tensor_output(output_name)])
    save(graph, path)


def green_value_nodes(out_name, x="x"):
    """x [N, 3, H, W] -> out_name [N] int64: round(127.5 * max of channel 1), which for a
    crop of uniform green value g (normalised to g / 127.5) is g."""
    return [
        constant("starts", np.array([1], dtype=np.int64)),
        constant("ends", np.array([2], dtype=np.int64)),
        constant("axes", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", [x, "starts", "ends", "axes"], ["green"]),
        helper.make_node("ReduceMax", ["green"], ["green_max"], axes=[1, 2, 3], keepdims=0),
        constant("half_range", np.array(127.5, dtype=np.float32)),
        helper.make_node("Mul", ["green_max", "half_range"], ["green_value"]),
        helper.make_node("Round", ["green_value"], ["green_rounded"]),
        helper.make_node("Cast", ["green_rounded"], [out_name], to=TensorProto.INT64),
    ]
