"""Contract models for the Vietnamese encoder/decoder recognizer.

No trained Vietnamese model is available, so these graphs produce a token script
known in advance. The C++ tests write a vocab.json whose "chars" are
V i ệ t ␠ N a m, i.e. ids 4..11 (0..3 are <pad> <sos> <eos> <mask>).

Encoder: "image" [1, 3, 32, W] -> "memory" [1, 3, W] (mean over the rows).

Script decoder: reads the scores for position t from row t of a constant
table, so the token emitted after T ids comes from row T - 1. Which table it
reads depends on the encoder output: bright (mean > 0.5) or dark, wide
(W > 200) or narrow.
"""

import numpy as np
from onnx import TensorProto, helper

from onnx_helpers import constant, save, tensor_input, tensor_output

V, I, E_DOT, T_, SPACE, N, A, M = range(4, 12)
PAD, SOS, EOS, MASK = 0, 1, 2, 3
SCORES = 64  # scores per position; ids >= 12 have no vocabulary entry

# (id, probability) per decoder step. Keep in sync with test_recognition_vi.cpp.
SCRIPTS = {
    0: [(MASK, 0.5), (50, 0.6), (N, 0.7), (PAD, 0.8), (M, 0.65), (EOS, 0.9)],  # dark, narrow
    1: [(V, 0.6), (I, 0.7), (E_DOT, 0.8), (T_, 0.9), (EOS, 0.95)],  # dark, wide: "Việt"
    2: [(N, 0.9), (A, 0.8), (M, 0.7), (EOS, 0.99)],  # bright, narrow: "Nam"
    3: [(V, 0.9), (I, 0.8), (E_DOT, 0.7), (T_, 0.95), (SPACE, 0.6), (N, 0.85), (A, 0.75), (M, 0.9),
        (EOS, 0.99)],  # bright, wide: "Việt Nam"
}
WIDE_THRESHOLD = 200
ENDLESS_PROBABILITY = 0.5


def logits_for(token, probability, size=SCORES):
    """Scores whose softmax gives `probability` to `token` and shares the rest evenly."""
    row = np.full(size, np.log((1.0 - probability) / (size - 1)), dtype=np.float32)
    row[token] = np.log(probability)
    return row


def script_table(script, rows):
    table = [logits_for(token, p) for token, p in script]
    table += [logits_for(EOS, 0.99)] * (rows - len(table))
    return np.stack(table)


def encoder(path, output_name="memory", elem_type=TensorProto.FLOAT):
    nodes = [helper.make_node("ReduceMean", ["image"], ["mean_rows"], axes=[2], keepdims=0)]
    if elem_type == TensorProto.FLOAT:
        nodes.append(helper.make_node("Identity", ["mean_rows"], [output_name]))
    else:
        nodes.append(helper.make_node("Cast", ["mean_rows"], [output_name], to=elem_type))
    graph = helper.make_graph(nodes, "vi_encoder", [tensor_input("image", [1, 3, 32, "W"])],
                              [tensor_output(output_name, elem_type, rank=3)])
    save(graph, path)


def positions(tgt="tgt_inp"):
    """Nodes giving "T" (scalar) and "positions" = 0 .. T-1."""
    return [
        helper.make_node("Shape", [tgt], ["tgt_shape"]),
        constant("zero", np.array(0, dtype=np.int64)),
        constant("one", np.array(1, dtype=np.int64)),
        helper.make_node("Gather", ["tgt_shape", "zero"], ["T"], axis=0),
        helper.make_node("Range", ["zero", "T", "one"], ["positions"]),
    ]


def decoder_inputs(tgt="tgt_inp", memory="memory"):
    return [tensor_input(tgt, ["T", 1], TensorProto.INT64), tensor_input(memory, [1, 3, "W"])]


def table_decoder(path, table, tgt="tgt_inp", memory="memory", unsqueeze=True, output_type=TensorProto.FLOAT):
    """Row t of `table` [K, V'] is the scores at position t; output [1, T, V'] (or [T, V'])."""
    nodes = positions(tgt) + [
        constant("table", table),
        helper.make_node("Gather", ["table", "positions"], ["rows"], axis=0),
    ]
    rank = 2
    if unsqueeze:
        nodes += [constant("axis0", np.array([0], dtype=np.int64)),
                  helper.make_node("Unsqueeze", ["rows", "axis0"], ["output"])]
        rank = 3
    else:
        nodes.append(helper.make_node("Identity", ["rows"], ["output"]))
    graph = helper.make_graph(nodes, "vi_table_decoder", decoder_inputs(tgt, memory),
                              [tensor_output("output", output_type, rank=rank)])
    save(graph, path)


def script_decoder(path):
    rows = max(len(s) for s in SCRIPTS.values())
    tables = np.stack([script_table(SCRIPTS[k], rows) for k in sorted(SCRIPTS)])
    nodes = positions() + [
        helper.make_node("ReduceMean", ["memory"], ["brightness"], keepdims=0),
        constant("half", np.array(0.5, dtype=np.float32)),
        helper.make_node("Greater", ["brightness", "half"], ["is_bright"]),
        helper.make_node("Cast", ["is_bright"], ["bright"], to=TensorProto.INT64),
        helper.make_node("Shape", ["memory"], ["memory_shape"]),
        constant("two", np.array(2, dtype=np.int64)),
        helper.make_node("Gather", ["memory_shape", "two"], ["width"], axis=0),
        constant("threshold", np.array(WIDE_THRESHOLD, dtype=np.int64)),
        helper.make_node("Greater", ["width", "threshold"], ["is_wide"]),
        helper.make_node("Cast", ["is_wide"], ["wide"], to=TensorProto.INT64),
        helper.make_node("Mul", ["bright", "two"], ["bright2"]),
        helper.make_node("Add", ["bright2", "wide"], ["selector"]),
        constant("tables", tables),
        helper.make_node("Gather", ["tables", "selector"], ["table"], axis=0),
        helper.make_node("Gather", ["table", "positions"], ["rows"], axis=0),
        constant("axis0", np.array([0], dtype=np.int64)),
        helper.make_node("Unsqueeze", ["rows", "axis0"], ["output"]),
    ]
    graph = helper.make_graph(nodes, "vi_script_decoder", decoder_inputs(), [tensor_output("output", rank=3)])
    save(graph, path)


def successor_decoder(path, probability=0.9):
    """Next id = successor of the last id fed in: 1 -> V -> i -> ... -> m -> <eos>.

    Any other id is followed by <eos>. The inputs are declared memory first."""
    successor = {SOS: V, V: I, I: E_DOT, E_DOT: T_, T_: SPACE, SPACE: N, N: A, A: M, M: EOS}
    table = np.stack([logits_for(successor.get(i, EOS), probability) for i in range(SCORES)])
    nodes = positions() + [
        helper.make_node("Sub", ["T", "one"], ["last_position"]),
        helper.make_node("Gather", ["tgt_inp", "last_position"], ["last_id"], axis=0),  # [1]
        constant("successor", table),
        helper.make_node("Gather", ["successor", "last_id"], ["row"], axis=0),  # [1, V]
        constant("axis0", np.array([0], dtype=np.int64)),
        helper.make_node("Unsqueeze", ["row", "axis0"], ["row3"]),  # [1, 1, V]
        helper.make_node("Unsqueeze", ["T", "axis0"], ["T1"]),
        constant("head", np.array([1], dtype=np.int64)),
        constant("tail", np.array([SCORES], dtype=np.int64)),
        helper.make_node("Concat", ["head", "T1", "tail"], ["out_shape"], axis=0),
        helper.make_node("Expand", ["row3", "out_shape"], ["output"]),
    ]
    inputs = list(reversed(decoder_inputs()))
    graph = helper.make_graph(nodes, "vi_successor_decoder", inputs, [tensor_output("output", rank=3)])
    save(graph, path)


def short_decoder(path):
    """Always [1, 1, V] scores, whatever T is."""
    nodes = [constant("output", logits_for(V, 0.9).reshape(1, 1, SCORES))]
    graph = helper.make_graph(nodes, "vi_short_decoder", decoder_inputs(), [tensor_output("output", rank=3)])
    save(graph, path)


def build(out_dir):
    encoder(out_dir / "recognition_vi_encoder.onnx")
    encoder(out_dir / "recognition_vi_encoder_no_memory.onnx", output_name="features")
    encoder(out_dir / "recognition_vi_encoder_double.onnx", elem_type=TensorProto.DOUBLE)

    script_decoder(out_dir / "recognition_vi_decoder_script.onnx")
    successor_decoder(out_dir / "recognition_vi_decoder_successor.onnx")
    eos_at_once = np.stack([logits_for(EOS, 0.9)])
    table_decoder(out_dir / "recognition_vi_decoder_eos.onnx", eos_at_once)
    # Cycles through the eight characters and never gives <eos>; one row more
    # than the recognizer may use, so an extra run shows up in the text.
    endless = np.stack([logits_for(V + t % 8, ENDLESS_PROBABILITY) for t in range(130)])
    table_decoder(out_dir / "recognition_vi_decoder_endless.onnx", endless)
    # Step 0: ids 5 and 7 tie; step 1: <eos> (2) and 4 tie.
    ties = np.zeros((2, 8), dtype=np.float32)
    ties[0, [I, T_]] = 3.0
    ties[1, [EOS, V]] = 3.0
    table_decoder(out_dir / "recognition_vi_decoder_ties.onnx", ties)
    table_decoder(out_dir / "recognition_vi_decoder_renamed.onnx", eos_at_once, tgt="ids", memory="features")

    # Contract violations.
    table_decoder(out_dir / "recognition_vi_decoder_rank2.onnx", endless, unsqueeze=False)
    table_decoder(out_dir / "recognition_vi_decoder_no_scores.onnx", np.zeros((130, 0), dtype=np.float32))
    short_decoder(out_dir / "recognition_vi_decoder_short.onnx")
    table_decoder(out_dir / "recognition_vi_decoder_double.onnx", endless.astype(np.float64),
                  output_type=TensorProto.DOUBLE)
