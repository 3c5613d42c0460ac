"""Detector models with known maps, broken output contracts, and a rendered page.

The plane models output one normalized input channel as the map, so a test
controls every map value through the pixel values it feeds in.
"""

import json
import pathlib
import sys

import numpy as np
from onnx import TensorProto, helper

from onnx_helpers import constant, save, tensor_input, tensor_output, zeros_like_map_model

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"

PAGE_LINES = [
    "Invoice 2026 total due",
    "The quick brown fox jumps",
    "over the lazy dog again",
    "Payment within thirty days",
    "Thank you for your order",
]


def _plane_nodes(input_name, channel, out):
    """x[:, channel:channel+1] as `out`."""
    return [
        constant(f"{out}_starts", np.array([channel], dtype=np.int64)),
        constant(f"{out}_ends", np.array([channel + 1], dtype=np.int64)),
        constant(f"{out}_axes", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", [input_name, f"{out}_starts", f"{out}_ends", f"{out}_axes"], [out]),
    ]


def _model(path, nodes, output, input_name="x"):
    graph = helper.make_graph(nodes, path.stem, [tensor_input(input_name, ["N", 3, "H", "W"])], [output])
    save(graph, path)


def _build_plane_models(out_dir):
    # Input deliberately not called "x": the detector must use the model's own input name.
    for channel in range(3):
        _model(out_dir / f"detection_plane{channel}.onnx", _plane_nodes("pixels", channel, "output"),
               tensor_output("output"), input_name="pixels")


def _build_capped_models(out_dir):
    # Bright pixels give a map value of exactly the binarization threshold, or the next float above.
    for name, cap in (("at", np.float32(0.8)), ("above", np.nextafter(np.float32(0.8), np.float32(1)))):
        nodes = _plane_nodes("x", 0, "plane") + [
            constant("cap", np.array(cap, dtype=np.float32)),
            helper.make_node("Min", ["plane", "cap"], ["output"]),
        ]
        _model(out_dir / f"detection_capped_{name}_0_8.onnx", nodes, tensor_output("output"))


def _build_broken_models(out_dir):
    plane = _plane_nodes("x", 0, "plane")

    rank3 = [
        constant("index", np.array(0, dtype=np.int64)),
        helper.make_node("Gather", ["x", "index"], ["output"], axis=1),
    ]
    _model(out_dir / "detection_rank3.onnx", rank3, tensor_output("output", rank=3))

    zeros_like_map_model(out_dir / "detection_two_channels.onnx", channels=2)

    batch2 = plane + [helper.make_node("Concat", ["plane", "plane"], ["output"], axis=0)]
    _model(out_dir / "detection_batch2.onnx", batch2, tensor_output("output"))

    no_rows = plane + [
        constant("rows_from", np.array([0], dtype=np.int64)),
        constant("rows_to", np.array([0], dtype=np.int64)),
        constant("rows_axis", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["plane", "rows_from", "rows_to", "rows_axis"], ["output"]),
    ]
    _model(out_dir / "detection_no_rows.onnx", no_rows, tensor_output("output"))

    for name, elem_type in (("double", TensorProto.DOUBLE), ("int64", TensorProto.INT64)):
        nodes = plane + [helper.make_node("Cast", ["plane"], ["output"], to=elem_type)]
        _model(out_dir / f"detection_{name}_output.onnx", nodes, tensor_output("output", elem_type=elem_type))

    zeros_like_map_model(out_dir / "detection_misnamed_output.onnx", output_name="probability")


def _build_page(out_dir):
    sys.path.insert(0, str(TOOLS))
    try:
        from render_page import render_page
    finally:
        sys.path.remove(str(TOOLS))
    _, records = render_page(PAGE_LINES, out_dir / "detection_page.png", font="DejaVuSans.ttf", size=36,
                             indent=[0, 40, 0, 80, 20])
    boxes = [{"text": r["text"], "box": list(r["box"])} for r in records]
    (out_dir / "detection_page.json").write_text(json.dumps(boxes, indent=1))


def build(out_dir: pathlib.Path):
    _build_plane_models(out_dir)
    _build_capped_models(out_dir)
    _build_broken_models(out_dir)
    _build_page(out_dir)
