"""KAVO: OCR in C++ with ONNX Runtime, loaded as the extension module _kavo_core.

The engine lives in _kavo_core; this package re-exports it and adds the
command line (``kavo`` or ``python -m kavo``).
"""

from _kavo_core import OcrEngine, extract_text_cpp

__all__ = ["OcrEngine", "extract_text_cpp"]
