"""Graph edits that turn the packaged PaddleOCR models into KAVO's weights.

The engine reads every model through an output named "output" and treats
classifier and recognizer outputs as log-scores (it applies softmax itself).
The packaged models end in softmax probabilities, so their outputs get a tiny
floor and a Log; the recognizer's space class is raised to suit English text,
and its 6625 Chinese/English classes are narrowed to the 97 classes of the
engine's English table with a Gather.
"""

import dataclasses

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, version_converter

OUTPUT_NAME = "output"

# Probabilities are floored before the Log so that a zero becomes a large
# negative score instead of -inf.
LOG_FLOOR = 1e-30

# Classifier input size the engine always feeds.
CLS_HEIGHT = 48
CLS_WIDTH = 192

REC_CLASS_AXIS = 2

# The recognizer was trained mostly on Chinese text, where spaces are rare, and
# drops many of the spaces of English lines. Raising the space class by this
# log-factor (then renormalising) corrects that prior: on rendered English pages
# the character error rate falls from about 7% to under 1%. Values from 4 to 6
# did about equally well; 8 starts to insert spaces.
SPACE_LOG_PRIOR = 5.0

# The engine pads the narrower crops of a batch with zeros up to the widest one.
# The recognizer mixes information along the whole line, so wide padding makes it
# drop spaces and misread letters of short lines. The edited model therefore runs
# each crop of the batch on its own, cut to its content (but at least the
# engine's least batch width), and fills the remaining time steps with blanks.
REC_LEAST_WIDTH = 320
REC_STRIDE = 8  # input columns per output time step
REC_OPSET = 13  # the per-crop loop needs inputs-based Slice; the packaged model is opset 9
BLANK_STEP_SCORE = -1e4  # log-score of every non-blank class on a filler step


class WeightsError(Exception):
    """A model or key file that cannot become a KAVO weight file."""


class MissingCharacterError(WeightsError):
    """A character of the English table has no line in the key file."""


def english_table():
    """The engine's 97 English classes: blank, 0x30..0x7E, 0x21..0x2F, space twice."""
    table = ["blank"]
    table += [chr(b) for b in range(0x30, 0x7F)]
    table += [chr(b) for b in range(0x21, 0x30)]
    table += [" ", " "]
    return table


def read_keys(text):
    """Lines of a PaddleOCR key file; only line ends are removed, never other blanks."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return [line[:-1] if line.endswith("\r") else line for line in lines]


def space_class(keys):
    """PaddleOCR appends the space after the key file's lines; class 0 is the blank."""
    return len(keys) + 1


def class_indices(keys, source="key file"):
    """For each English table entry, the packaged recognizer's class that scores it."""
    lines_of = {}
    for number, key in enumerate(keys):
        lines_of.setdefault(key, []).append(number)
    table = english_table()
    indices = [0]
    for entry, char in enumerate(table[1:], start=1):
        if char == " ":
            indices.append(space_class(keys))
            continue
        lines = lines_of.get(char)
        if not lines:
            raise MissingCharacterError(
                f"{source} has no line for the character {char!r} (U+{ord(char):04X}, English class {entry})")
        if len(lines) > 1:
            # Two classes for one character: which one the network learned is unknowable here.
            raise WeightsError(f"{source} has the character {char!r} on several lines "
                               f"{[n + 1 for n in lines]}")
        indices.append(lines[0] + 1)
    return indices


# ---------------------------------------------------------------- graph edits


def _only_output(model):
    outputs = model.graph.output
    if len(outputs) != 1:
        raise WeightsError(f"expected one graph output, found {[o.name for o in outputs]}")
    return outputs[0]


def _all_names(graph):
    names = {v.name for v in list(graph.input) + list(graph.output) + list(graph.value_info)}
    names.update(t.name for t in graph.initializer)
    for node in graph.node:
        names.update(node.input)
        names.update(node.output)
        names.add(node.name)
    return names


def _fresh_name(graph, base):
    names = _all_names(graph)
    name, n = base, 0
    while name in names:
        n += 1
        name = f"{base}_{n}"
    return name


def _dims(value_info):
    """Declared dimensions: int for fixed ones, str (or None) for dynamic ones."""
    shape = value_info.type.tensor_type.shape
    return [d.dim_value if d.HasField("dim_value") else (d.dim_param or None) for d in shape.dim]


def _replace_output(graph, name, elem_type, dims):
    del graph.output[:]
    graph.output.append(helper.make_tensor_value_info(name, elem_type, dims))


def rename_output(model, new_name=OUTPUT_NAME):
    """Renames the single graph output everywhere it is produced or read."""
    old = _only_output(model).name
    if old == new_name:
        return model
    if new_name in _all_names(model.graph):
        raise WeightsError(f"cannot rename {old!r}: {new_name!r} is already a tensor of the graph")
    graph = model.graph
    for node in graph.node:
        for i, name in enumerate(node.output):
            if name == old:
                node.output[i] = new_name
        for i, name in enumerate(node.input):
            if name == old:
                node.input[i] = new_name
    for info in graph.value_info:
        if info.name == old:
            info.name = new_name
    graph.output[0].name = new_name
    return model


def append_log(model, floor=LOG_FLOOR):
    """Output becomes log(max(output, floor)), so a softmax of it restores the probabilities."""
    graph = model.graph
    out = _only_output(model)
    elem_type, dims = out.type.tensor_type.elem_type, _dims(out)
    floor_name = _fresh_name(graph, "kavo_log_floor")
    graph.initializer.append(numpy_helper.from_array(np.array(floor, dtype=np.float32), floor_name))
    floored = _fresh_name(graph, "kavo_floored")
    logged = _fresh_name(graph, "kavo_log")
    graph.node.append(helper.make_node("Max", [out.name, floor_name], [floored], name=floored))
    graph.node.append(helper.make_node("Log", [floored], [logged], name=logged))
    _replace_output(graph, logged, elem_type, dims)
    return model


def append_gather(model, indices, axis):
    """Output keeps only the entries `indices` of `axis`, in that order."""
    graph = model.graph
    out = _only_output(model)
    elem_type, dims = out.type.tensor_type.elem_type, _dims(out)
    if axis >= len(dims):
        raise WeightsError(f"output {out.name!r} of shape {dims} has no axis {axis}")
    size = dims[axis]
    if isinstance(size, int):
        bad = [i for i in indices if not 0 <= i < size]
        if bad:
            raise WeightsError(f"class indices {bad} are outside the {size} classes of output {out.name!r}")
    indices_name = _fresh_name(graph, "kavo_classes")
    graph.initializer.append(numpy_helper.from_array(np.array(indices, dtype=np.int64), indices_name))
    gathered = _fresh_name(graph, "kavo_gathered")
    graph.node.append(helper.make_node("Gather", [out.name, indices_name], [gathered], name=gathered, axis=axis))
    dims[axis] = len(indices)
    _replace_output(graph, gathered, elem_type, dims)
    return model


def append_class_prior(model, class_index, log_bias, axis):
    """Output log-scores become log-softmax(scores + bias at `class_index`): the same
    model with that class `exp(log_bias)` times more likely a priori."""
    graph = model.graph
    out = _only_output(model)
    elem_type, dims = out.type.tensor_type.elem_type, _dims(out)
    if axis != len(dims) - 1 or not isinstance(dims[axis], int) or not 0 <= class_index < dims[axis]:
        raise WeightsError(f"cannot raise class {class_index} on axis {axis} of output {out.name!r} of shape {dims}")
    bias = np.zeros(dims[axis], dtype=np.float32)
    bias[class_index] = log_bias
    bias_name = _fresh_name(graph, "kavo_class_prior")
    graph.initializer.append(numpy_helper.from_array(bias, bias_name))
    raised = _fresh_name(graph, "kavo_raised")
    normalised = _fresh_name(graph, "kavo_renormalised")
    graph.node.append(helper.make_node("Add", [out.name, bias_name], [raised], name=raised))
    graph.node.append(helper.make_node("LogSoftmax", [raised], [normalised], name=normalised, axis=axis))
    _replace_output(graph, normalised, elem_type, dims)
    return model


def _constant(name, value):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(value), name))


def run_items_at_own_width(model, least_width=REC_LEAST_WIDTH, stride=REC_STRIDE):
    """Wraps the network in a Loop over the batch that runs each item on its own
    content columns (the zero padding on the right cut off, keeping at least
    `least_width`) and pads its output with blank steps to ceil(W / stride).

    Padding columns are recognised as all-zero channel 0: the engine's
    normalisation maps every 8-bit value v to v / 127.5 - 1 there, never 0.
    """
    model = version_converter.convert_version(model, REC_OPSET)
    graph = model.graph
    x = graph.input[0].name
    out = _only_output(model)
    out_name, elem_type, dims = out.name, out.type.tensor_type.elem_type, _dims(out)
    if len(dims) != 3 or not isinstance(dims[2], int):
        raise WeightsError(f"cannot loop over the batch of output {out_name!r} of shape {dims}")
    classes = dims[2]
    network = list(graph.node)
    del graph.node[:]
    del graph.value_info[:]

    p = "kavo_item_"
    net_out = p + "network_output"
    for node in network:
        node.input[:] = [p + "input" if name == x else name for name in node.input]
        node.output[:] = [net_out if name == out_name else name for name in node.output]

    outer = [
        helper.make_node("Shape", [x], [p + "x_shape"]),
        _constant(p + "zero", np.array(0, np.int64)),
        _constant(p + "one", np.array(1, np.int64)),
        _constant(p + "three", np.array(3, np.int64)),
        _constant(p + "axis0", np.array([0], np.int64)),
        _constant(p + "axis1", np.array([1], np.int64)),
        helper.make_node("Gather", [p + "x_shape", p + "zero"], [p + "batch"], axis=0),
        helper.make_node("Gather", [p + "x_shape", p + "three"], [p + "width"], axis=0),
        # content width of each item: columns whose channel 0 is not all zero
        helper.make_node("Slice", [x, p + "axis0", p + "axis1", p + "axis1"], [p + "channel0"]),
        helper.make_node("Abs", [p + "channel0"], [p + "magnitude"]),
        helper.make_node("ReduceMax", [p + "magnitude"], [p + "column_peak"], axes=[1, 2], keepdims=0),
        _constant(p + "zero_f", np.array(0.0, np.float32)),
        helper.make_node("Greater", [p + "column_peak", p + "zero_f"], [p + "is_content"]),
        helper.make_node("Cast", [p + "is_content"], [p + "content_flags"], to=TensorProto.INT64),
        helper.make_node("ReduceSum", [p + "content_flags", p + "axis1"], [p + "content"], keepdims=0),
        _constant(p + "least", np.array(least_width, np.int64)),
        helper.make_node("Max", [p + "content", p + "least"], [p + "at_least"]),
        helper.make_node("Min", [p + "at_least", p + "width"], [p + "widths"]),
        # time steps of the whole batch: ceil(W / stride)
        _constant(p + "stride_less_one", np.array(stride - 1, np.int64)),
        _constant(p + "stride", np.array(stride, np.int64)),
        helper.make_node("Add", [p + "width", p + "stride_less_one"], [p + "width_up"]),
        helper.make_node("Div", [p + "width_up", p + "stride"], [p + "steps"]),
    ]

    blank = np.full((1, 1, classes), BLANK_STEP_SCORE, np.float32)
    blank[0, 0, 0] = 0.0
    body = [
        helper.make_node("Identity", [p + "cond_in"], [p + "cond_out"]),
        helper.make_node("Gather", [p + "widths", p + "i"], [p + "item_width"], axis=0),
        helper.make_node("Add", [p + "i", p + "one"], [p + "next"]),
        helper.make_node("Unsqueeze", [p + "i", p + "axis0"], [p + "first"]),
        helper.make_node("Unsqueeze", [p + "next", p + "axis0"], [p + "last"]),
        helper.make_node("Unsqueeze", [p + "item_width", p + "axis0"], [p + "columns"]),
        helper.make_node("Concat", [p + "first", p + "axis0"], [p + "starts"], axis=0),
        helper.make_node("Concat", [p + "last", p + "columns"], [p + "ends"], axis=0),
        _constant(p + "axes", np.array([0, 3], np.int64)),
        helper.make_node("Slice", [x, p + "starts", p + "ends", p + "axes"], [p + "input"]),
        *network,
        helper.make_node("Shape", [net_out], [p + "out_shape"]),
        helper.make_node("Gather", [p + "out_shape", p + "one"], [p + "item_steps"], axis=0),
        helper.make_node("Sub", [p + "steps", p + "item_steps"], [p + "gap"]),
        helper.make_node("Max", [p + "gap", p + "zero"], [p + "fill_steps"]),
        helper.make_node("Unsqueeze", [p + "fill_steps", p + "axis0"], [p + "fill_steps_1"]),
        _constant(p + "classes", np.array([classes], np.int64)),
        helper.make_node("Concat", [p + "axis1", p + "fill_steps_1", p + "classes"], [p + "fill_shape"], axis=0),
        _constant(p + "blank_step", blank),
        helper.make_node("Expand", [p + "blank_step", p + "fill_shape"], [p + "fill"]),
        helper.make_node("Concat", [net_out, p + "fill"], [p + "item_output"], axis=1),
        # Items are appended to a carried tensor rather than emitted as scan outputs,
        # whose stacking runtimes do not agree on.
        helper.make_node("Concat", [p + "done_in", p + "item_output"], [p + "done_out"], axis=0),
    ]
    body_graph = helper.make_graph(
        body, p + "body",
        [helper.make_tensor_value_info(p + "i", TensorProto.INT64, []),
         helper.make_tensor_value_info(p + "cond_in", TensorProto.BOOL, []),
         helper.make_tensor_value_info(p + "done_in", elem_type, [None, None, classes])],
        [helper.make_tensor_value_info(p + "cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info(p + "done_out", elem_type, [None, None, classes])])
    graph.node.extend(outer + [
        _constant(p + "always", np.array(True)),
        _constant(p + "none_done", np.zeros((0, 1, classes), np.float32)),
        helper.make_node("Unsqueeze", [p + "steps", p + "axis0"], [p + "steps_1"]),
        _constant(p + "empty_shape_head", np.array([0], np.int64)),
        _constant(p + "classes_1", np.array([classes], np.int64)),
        helper.make_node("Concat", [p + "empty_shape_head", p + "steps_1", p + "classes_1"], [p + "empty_shape"], axis=0),
        helper.make_node("Expand", [p + "none_done", p + "empty_shape"], [p + "start"]),
        helper.make_node("Loop", [p + "batch", p + "always", p + "start"], [out_name], body=body_graph),
    ])
    _replace_output(graph, out_name, elem_type, dims)
    return model


def pin_input_dims(model, fixed):
    """Declares fixed sizes {axis: size} for input 0, so the contract is visible in the file."""
    shape = model.graph.input[0].type.tensor_type.shape
    for axis, size in fixed.items():
        dim = shape.dim[axis]
        if dim.HasField("dim_value") and dim.dim_value != size:
            raise WeightsError(f"input {model.graph.input[0].name!r} axis {axis} is fixed to "
                               f"{dim.dim_value}, not {size}")
        dim.Clear()
        dim.dim_value = size
    return model


def edit_detection(model):
    return rename_output(model)


def edit_classification(model):
    pin_input_dims(model, {2: CLS_HEIGHT, 3: CLS_WIDTH})
    append_log(model)
    return rename_output(model)


def edit_recognition(model, keys, source="key file", least_width=REC_LEAST_WIDTH, stride=REC_STRIDE):
    classes = _dims(_only_output(model))
    expected = space_class(keys) + 1
    if len(classes) != 3 or classes[REC_CLASS_AXIS] != expected:
        raise WeightsError(f"recognizer output of shape {classes} does not fit the key file: "
                           f"expected [N, T, {expected}] (blank, {len(keys)} keys, space)")
    indices = class_indices(keys, source)
    append_log(model)
    append_class_prior(model, space_class(keys), SPACE_LOG_PRIOR, REC_CLASS_AXIS)
    append_gather(model, indices, REC_CLASS_AXIS)
    rename_output(model)
    return run_items_at_own_width(model, least_width, stride)


# ------------------------------------------------------------ contract checks

BATCH = "batch"  # must be dynamic: the engine runs batches of 1 to 6
DYNAMIC = "dynamic"  # must be dynamic: sizes follow the image
ANY = None  # fixed or dynamic


@dataclasses.dataclass(frozen=True)
class Contract:
    name: str
    input: tuple
    output: tuple


DETECTION = Contract("detection", (BATCH, 3, DYNAMIC, DYNAMIC), (BATCH, 1, ANY, ANY))
CLASSIFICATION = Contract("classification", (BATCH, 3, CLS_HEIGHT, CLS_WIDTH), (BATCH, 2))
RECOGNITION = Contract("recognition", (BATCH, 3, 48, ANY), (BATCH, ANY, len(english_table())))


def _check_value(contract, role, value, expected):
    where = f"{contract.name} {role} {value.name!r}"
    tensor = value.type.tensor_type
    if tensor.elem_type != TensorProto.FLOAT:
        raise WeightsError(f"{where} is {TensorProto.DataType.Name(tensor.elem_type)}, not FLOAT")
    if not tensor.HasField("shape"):
        raise WeightsError(f"{where} declares no shape; expected {list(expected)}")
    dims = _dims(value)
    problem = None
    if len(dims) != len(expected):
        problem = f"rank {len(dims)}, expected {len(expected)}"
    else:
        for axis, (got, want) in enumerate(zip(dims, expected)):
            if want in (BATCH, DYNAMIC) and isinstance(got, int):
                problem = f"axis {axis} is fixed to {got} but must be dynamic ({want})"
            elif isinstance(want, int) and got != want:
                problem = f"axis {axis} is {got}, expected {want}"
            if problem:
                break
    if problem:
        raise WeightsError(f"{where} has shape {dims}: {problem}")


def check_contract(model, contract):
    """Raises WeightsError unless the model's declared tensors fit the engine's contract."""
    graph = model.graph
    initializers = {t.name for t in graph.initializer}
    inputs = [i for i in graph.input if i.name not in initializers]
    if len(inputs) != 1:
        raise WeightsError(f"{contract.name} model has inputs {[i.name for i in inputs]}, expected one")
    if [o.name for o in graph.output] != [OUTPUT_NAME]:
        raise WeightsError(f"{contract.name} model has outputs {[o.name for o in graph.output]}, "
                           f"expected only {OUTPUT_NAME!r}")
    _check_value(contract, "input", inputs[0], contract.input)
    _check_value(contract, "output", graph.output[0], contract.output)


def verify_file(path, contract):
    """Full check of a written weight file: ONNX validity, shape inference, contract."""
    try:
        onnx.checker.check_model(str(path))
        model = onnx.load(str(path))
        inferred = onnx.shape_inference.infer_shapes(model, check_type=True, strict_mode=True)
    except (onnx.checker.ValidationError, onnx.shape_inference.InferenceError) as error:
        raise WeightsError(f"{path} is not a valid model: {error}") from error
    check_contract(inferred, contract)
    return inferred
