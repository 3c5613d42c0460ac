"""Models for the session layer and the engine's loading paths."""

from onnx_helpers import zeros_like_map_model


def build(out_dir):
    # A detector whose probability map is all background.
    zeros_like_map_model(out_dir / "detection_empty.onnx")
    # Same graph, but its output is not called "output".
    zeros_like_map_model(out_dir / "detection_wrong_output_name.onnx", output_name="probabilities")
    (out_dir / "not_a_model.onnx").write_bytes(b"this is not an ONNX model\n")
