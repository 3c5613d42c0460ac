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
from onnx import TensorProto, helper, numpy_helper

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


def edit_recognition(model, keys, source="key file"):
    classes = _dims(_only_output(model))
    expected = space_class(keys) + 1
    if len(classes) != 3 or classes[REC_CLASS_AXIS] != expected:
        raise WeightsError(f"recognizer output of shape {classes} does not fit the key file: "
                           f"expected [N, T, {expected}] (blank, {len(keys)} keys, space)")
    indices = class_indices(keys, source)
    append_log(model)
    append_class_prior(model, space_class(keys), SPACE_LOG_PRIOR, REC_CLASS_AXIS)
    append_gather(model, indices, REC_CLASS_AXIS)
    return rename_output(model)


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
