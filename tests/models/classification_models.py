"""Orientation classifiers whose two log-scores are looked up from the crop's green value.

Input x [N, 3, 48, 192]. Each crop's key is round(127.5 * max of channel 1), which for a
crop of uniform green value g is g itself (padding is 0 there). The key selects a row of
SCORES, so a test picks a crop's (label, score) by painting its green channel.
"""

import numpy as np
from onnx import TensorProto, helper

from onnx_helpers import constant, green_value_nodes, save, tensor_input, tensor_output

# Score pairs by green value; every other value gives [0, 0].
EQUAL = 0            # [0, 0]            -> ("0", 0.5)
AT_THRESHOLD = 10    # softmax exactly 0.98f for class 1 -> "180", not turned
ABOVE_THRESHOLD = 20  # 2 ulps above 0.98f -> "180", turned
NINETY = 30          # [0, log 9]        -> ("180", 0.9), not turned
UPRIGHT = 40         # [4, 0]            -> ("0", 0.982...)
CONFIDENT = 50       # [0, 6]            -> ("180", 0.9975...), turned


def _probability(d):
    """Class-1 probability for scores [0, d], in single precision as the classifier computes it."""
    d = np.float32(d)
    e0 = np.exp(np.float32(0) - d)
    e1 = np.exp(d - d)
    return e1 / (e0 + e1)


def _middle_score(target):
    """A d whose softmax is exactly `target`, from the middle of the run of such d values,
    so that a last-bit difference between exp implementations cannot move it."""
    d = np.float32(np.log(float(target) / (1.0 - float(target))))
    step = np.float32(-1.0) if _probability(d) > target else np.float32(10.0)
    for _ in range(10000):
        if _probability(d) == target:
            break
        d = np.nextafter(d, step)
    else:
        raise ValueError(f"no score pair gives exactly {target!r}")
    low = high = d
    while _probability(np.nextafter(low, np.float32(-1.0))) == target:
        low = np.nextafter(low, np.float32(-1.0))
    while _probability(np.nextafter(high, np.float32(10.0))) == target:
        high = np.nextafter(high, np.float32(10.0))
    middle = np.float32((float(low) + float(high)) / 2)
    assert _probability(middle) == target
    return middle


def _scores(classes=2):
    table = np.zeros((256, classes), dtype=np.float32)
    threshold = np.float32(0.98)
    table[AT_THRESHOLD, 1] = _middle_score(threshold)
    # 1 / (1 + e) only reaches every other float here; 2 ulps up is the next reachable value.
    table[ABOVE_THRESHOLD, 1] = _middle_score(np.nextafter(np.nextafter(threshold, np.float32(1)), np.float32(1)))
    table[NINETY, 1] = np.log(np.float32(9.0))
    table[UPRIGHT, 0] = 4.0
    table[CONFIDENT, 1] = 6.0
    return table


def _lookup_nodes(table, scores_name):
    """x -> scores_name [N, classes]: the table row picked by each crop's green value."""
    return green_value_nodes("key") + [
        constant("table", table),
        helper.make_node("Gather", ["table", "key"], [scores_name], axis=0),
    ]


def _model(path, tail=(), classes=2, output_name="output", output_type=TensorProto.FLOAT, rank=2):
    """Lookup classifier; `tail` nodes turn "scores" into the output, else it is passed through."""
    nodes = _lookup_nodes(_scores(classes), "scores")
    nodes += list(tail) or [helper.make_node("Identity", ["scores"], ["result"])]
    nodes.append(helper.make_node("Identity", ["result"], [output_name]))
    graph = helper.make_graph(nodes, "orientation_lookup", [tensor_input("x", ["N", 3, 48, 192])],
                              [tensor_output(output_name, output_type, rank)])
    save(graph, path)


def build(out_dir):
    _model(out_dir / "classification_lookup.onnx")
    # Broken contracts.
    _model(out_dir / "classification_flat_output.onnx", rank=1, tail=[
        constant("flat", np.array([-1], dtype=np.int64)),
        helper.make_node("Reshape", ["scores", "flat"], ["result"])])
    _model(out_dir / "classification_rank3_output.onnx", rank=3, tail=[
        constant("last", np.array([2], dtype=np.int64)),
        helper.make_node("Unsqueeze", ["scores", "last"], ["result"])])
    _model(out_dir / "classification_double_batch.onnx", tail=[
        helper.make_node("Concat", ["scores", "scores"], ["result"], axis=0)])
    _model(out_dir / "classification_three_classes.onnx", classes=3)
    _model(out_dir / "classification_int64_output.onnx", output_type=TensorProto.INT64, tail=[
        helper.make_node("Cast", ["scores"], ["result"], to=TensorProto.INT64)])
    _model(out_dir / "classification_wrong_output_name.onnx", output_name="probabilities")
