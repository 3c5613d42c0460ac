import pathlib
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "models"))
sys.path.insert(0, str(REPO / "tools"))

import generate  # noqa: E402


@pytest.fixture(scope="session")
def test_models(tmp_path_factory):
    """Folder of the generated small models."""
    return generate.generate(tmp_path_factory.mktemp("models"))


@pytest.fixture(scope="session")
def real_weights():
    """The weights folder built from the real registry models by scripts/weights.sh."""
    path = REPO / "weights"
    if not (path / "detection.onnx").exists():
        pytest.fail(f"{path} has no detection.onnx; run scripts/weights.sh")
    return path
