"""Models from elsewhere that break a wrapper's tensor contract in one way each.

The wrapper test files already hold most output-shape violations (rank, batch,
class count, element type, output name, encoder without "memory"); these are
the rest: inputs of the wrong element type or a fixed size the wrapper does
not produce, a decoder that lacks one of its two inputs, element types not yet
tried per wrapper, maps and memories of unusual size, and scores that are NaN
or infinite. tests/cpp/test_hostile_models.cpp runs them.
"""

import numpy as np
from onnx import TensorProto, helper

from engine_models import batch_of
from onnx_helpers import constant, save, tensor_input, tensor_output
from recognition_vi_models import SCORES, decoder_inputs, logits_for, positions, table_decoder

EOS = 2


def _graph(path, nodes, inputs, output_type=TensorProto.FLOAT, rank=4, name="hostile"):
    save(helper.make_graph(nodes, name, inputs, [tensor_output("output", output_type, rank)]), path)


# ------------------------------------------------------------------ detection

def _map_from(x, value):
    """[N, 3, H, W] -> [N, 1, H, W] filled with `value`."""
    return [
        helper.make_node("ReduceMean", [x], ["mean"], axes=[1], keepdims=1),
        constant("zero", np.array(0.0, dtype=np.float32)),
        helper.make_node("Mul", ["mean", "zero"], ["zeros"]),
        constant("value", np.array(value, dtype=np.float32)),
        helper.make_node("Add", ["zeros", "value"], ["output"]),
    ]


def detection(out_dir):
    # Input 0 wants 64-bit integers; the detector feeds floats.
    _graph(out_dir / "hostile_detection_int64_input.onnx",
           [helper.make_node("Cast", ["x"], ["xf"], to=TensorProto.FLOAT)] + _map_from("xf", 0.0),
           [tensor_input("x", ["N", 3, "H", "W"], TensorProto.INT64)])
    # A fixed 64 x 64 input; a 100 x 100 image goes in as 96 x 96.
    _graph(out_dir / "hostile_detection_fixed_64.onnx", _map_from("x", 0.0), [tensor_input("x", [1, 3, 64, 64])])
    # engine_detection_dark.onnx's map at half resolution: the map is smaller than the input.
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("AveragePool", ["mean"], ["pooled"], kernel_shape=[2, 2], strides=[2, 2]),
        constant("gain", np.array(-8.0, dtype=np.float32)),
        helper.make_node("Mul", ["pooled", "gain"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["output"]),
    ]
    _graph(out_dir / "hostile_detection_half_map.onnx", nodes, [tensor_input("x", ["N", 3, "H", "W"])])
    _graph(out_dir / "hostile_detection_nan_map.onnx", _map_from("x", np.nan), [tensor_input("x", ["N", 3, "H", "W"])])
    _graph(out_dir / "hostile_detection_inf_map.onnx", _map_from("x", np.inf), [tensor_input("x", ["N", 3, "H", "W"])])


# ------------------------------------------------------------- classification

def classification(out_dir):
    upright = np.array([[0.0, -20.0]], dtype=np.float32)
    _graph(out_dir / "hostile_classification_double.onnx",
           batch_of("cls", upright)[:-1] + [
               helper.make_node("Expand", ["cls_item", "cls_shape"], ["scores"]),
               helper.make_node("Cast", ["scores"], ["output"], to=TensorProto.DOUBLE)],
           [tensor_input("x", ["N", 3, 48, 192])], TensorProto.DOUBLE, rank=2)
    _graph(out_dir / "hostile_classification_int64_input.onnx", batch_of("cls", upright),
           [tensor_input("x", ["N", 3, 48, 192], TensorProto.INT64)], rank=2)
    _graph(out_dir / "hostile_classification_width_100.onnx", batch_of("cls", upright),
           [tensor_input("x", ["N", 3, 48, 100])], rank=2)
    _graph(out_dir / "hostile_classification_nan.onnx", batch_of("cls", np.full((1, 2), np.nan, np.float32)),
           [tensor_input("x", ["N", 3, 48, 192])], rank=2)


# ----------------------------------------------------------- recognition (en)

def recognition_en(out_dir):
    hi = np.zeros((1, 4, 97), dtype=np.float32)
    hi[0, [0, 1, 2, 3], [25, 0, 58, 0]] = 10.0
    _graph(out_dir / "hostile_recognition_en_int64.onnx",
           batch_of("rec", hi)[:-1] + [
               helper.make_node("Expand", ["rec_item", "rec_shape"], ["scores"]),
               helper.make_node("Cast", ["scores"], ["output"], to=TensorProto.INT64)],
           [tensor_input("x", ["N", 3, 48, "W"])], TensorProto.INT64, rank=3)
    _graph(out_dir / "hostile_recognition_en_height_32.onnx", batch_of("rec", hi),
           [tensor_input("x", ["N", 3, 32, "W"])], rank=3)
    _graph(out_dir / "hostile_recognition_en_nan.onnx", batch_of("rec", np.full((1, 4, 97), np.nan, np.float32)),
           [tensor_input("x", ["N", 3, 48, "W"])], rank=3)
    # Row 0 all +inf (the winner's softmax is NaN), row 1 a plain "i".
    inf_row = np.zeros((1, 2, 97), dtype=np.float32)
    inf_row[0, 0, :] = np.inf
    inf_row[0, 1, 58] = 10.0
    _graph(out_dir / "hostile_recognition_en_inf.onnx", batch_of("rec", inf_row),
           [tensor_input("x", ["N", 3, 48, "W"])], rank=3)


# ----------------------------------------------------------- recognition (vi)

def recognition_vi(out_dir):
    eos = np.stack([logits_for(EOS, 0.9)])
    # Decoder inputs "tgt_inp" and "features": the recognizer's "memory" has nowhere to go.
    nodes = positions() + [constant("table", eos),
                           helper.make_node("Gather", ["table", "positions"], ["rows"], axis=0),
                           constant("axis0", np.array([0], dtype=np.int64)),
                           helper.make_node("Unsqueeze", ["rows", "axis0"], ["output"])]
    _graph(out_dir / "hostile_recognition_vi_decoder_no_memory.onnx", nodes,
           decoder_inputs(memory="features"), rank=3)
    # "tgt_inp" declared as floats; the recognizer sends 64-bit ids.
    float_ids = [tensor_input("tgt_inp", ["T", 1]), tensor_input("memory", [1, 3, "W"])]
    _graph(out_dir / "hostile_recognition_vi_decoder_float_ids.onnx", nodes, float_ids, rank=3)
    table_decoder(out_dir / "hostile_recognition_vi_decoder_int64.onnx",
                  np.stack([np.arange(SCORES, dtype=np.int64)]), output_type=TensorProto.INT64)
    table_decoder(out_dir / "hostile_recognition_vi_decoder_nan.onnx", np.full((130, SCORES), np.nan, np.float32))

    # Encoder whose "memory" has no elements: [1, 3, 0].
    nodes = [
        constant("starts", np.array([0], dtype=np.int64)),
        constant("ends", np.array([0], dtype=np.int64)),
        constant("axes", np.array([3], dtype=np.int64)),
        helper.make_node("Slice", ["image", "starts", "ends", "axes"], ["no_columns"]),
        helper.make_node("ReduceMean", ["no_columns"], ["memory"], axes=[2], keepdims=0),
    ]
    save(helper.make_graph(nodes, "empty_memory", [tensor_input("image", [1, 3, 32, "W"])],
                           [tensor_output("memory", rank=3)]), out_dir / "hostile_recognition_vi_encoder_empty.onnx")
    # Encoder that only takes 200 columns; the test crop goes in 100 wide.
    nodes = [helper.make_node("ReduceMean", ["image"], ["memory"], axes=[2], keepdims=0)]
    save(helper.make_graph(nodes, "fixed_encoder", [tensor_input("image", [1, 3, 32, 200])],
                           [tensor_output("memory", rank=3)]), out_dir / "hostile_recognition_vi_encoder_width_200.onnx")


def build(out_dir):
    detection(out_dir)
    classification(out_dir)
    recognition_en(out_dir)
    recognition_vi(out_dir)
