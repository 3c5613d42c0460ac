"""Files users really have: extreme sizes, other pixel formats, broken and
empty files, non-ASCII paths. Each gives a well-formed result or
RuntimeError("Cannot read image: <path>"), never a crash."""

import math
import shutil
import struct
import zlib

import numpy as np
import pytest
from PIL import Image, ImageDraw

from _kavo_core import OcrEngine, extract_text_cpp
from conftest import VI_VOCAB, make_weights

VI_SCRIPTS = {"Nm", "Vi\u1ec7t", "Nam", "Vi\u1ec7t Nam"}  # tests/models/recognition_vi_models.py


@pytest.fixture
def real_vi_weights(tmp_path, real_weights, test_models):
    """The real detector, classifier and English recognizer, with the scripted Vietnamese models."""
    folder = tmp_path / "real"
    folder.mkdir()
    for name in ("detection.onnx", "classification.onnx", "recognition.onnx"):
        shutil.copyfile(real_weights / name, folder / name)
    make_weights(folder, test_models, encoder="recognition_vi_encoder.onnx",
                 decoder="recognition_vi_decoder_script.onnx")
    (folder / "vocab.json").write_text(VI_VOCAB, encoding="utf-8")
    return folder


def page(width, height, bars=(), mode="RGB"):
    """White image with black rectangles (left, top, right, bottom), inclusive."""
    image = Image.new(mode, (width, height), "white")
    draw = ImageDraw.Draw(image)
    for bar in bars:
        draw.rectangle(bar, fill="black")
    return image


def png_bytes(width, height, bit_depth, colour_type, raw_rows):
    """A PNG written by hand, for formats and headers Pillow does not produce."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    body = chunk(b"IHDR", header)
    if raw_rows is not None:
        body += chunk(b"IDAT", zlib.compress(b"".join(b"\x00" + row for row in raw_rows)))
    return b"\x89PNG\r\n\x1a\n" + body + chunk(b"IEND", b"")


def check_well_formed(records, path, lang, generated):
    width, height = Image.open(path).size
    assert isinstance(records, list)
    for record in records:
        assert list(record) == ["text", "confidence", "box"]
        assert isinstance(record["text"], str)
        assert math.isfinite(record["confidence"]) and 0.0 <= record["confidence"] <= 1.0
        assert len(record["box"]) == 4
        for x, y in record["box"]:
            assert isinstance(x, int) and isinstance(y, int)
            assert 0 <= x < width and 0 <= y < height, (x, y, width, height)
        if generated:
            assert record["text"] in ({"Hi"} if lang == "en" else VI_SCRIPTS)


def extract_both_ways(weights, path, lang):
    """The records from a fresh engine and from the shared one; they must agree."""
    records = OcrEngine(str(weights)).extract(str(path), lang, return_dict=True)
    assert extract_text_cpp(str(path), str(weights), lang=lang, return_dict=True) == records
    return records


# Extreme sizes. A kept box needs both sides longer than 3 pixels, so images
# thinner than 5 pixels can have no region at all.
SIZES = {
    "1x1_white": (page(1, 1), 0),
    "1x1_black": (page(1, 1, [(0, 0, 0, 0)]), 0),
    "1x5000_black": (page(1, 5000, [(0, 0, 0, 4999)]), 0),
    "5000x1_black": (page(5000, 1, [(0, 0, 4999, 0)]), 0),
    "20000x20_bar": (page(20000, 20, [(1000, 3, 18999, 16)]), 1),
    "20x20000_bar": (page(20, 20000, [(3, 1000, 16, 18999)]), 1),
    "6000x8000_scan": (page(6000, 8000, [(500, 500, 5500, 900), (500, 4000, 3000, 4400)]), 2),
}


# The scan costs seconds per call; one language is enough for it.
@pytest.mark.parametrize("name, lang", [(name, lang) for name in SIZES for lang in ("en", "vi")
                                        if (name, lang) != ("6000x8000_scan", "vi")])
def test_extreme_sizes_with_generated_models(generated_weights, tmp_path, name, lang):
    image, regions = SIZES[name]
    path = tmp_path / f"{name}.png"
    image.save(path)
    records = extract_both_ways(generated_weights, path, lang)
    check_well_formed(records, path, lang, generated=True)
    assert len(records) == regions


@pytest.mark.parametrize("name", ["1x1_black", "1x5000_black", "20000x20_bar", "20x20000_bar"])
def test_extreme_sizes_with_real_models(real_vi_weights, tmp_path, name):
    image, _ = SIZES[name]
    path = tmp_path / f"{name}.png"
    image.save(path)
    for lang in ("en", "vi"):
        check_well_formed(extract_both_ways(real_vi_weights, path, lang), path, lang, generated=False)


BARS = [(6, 8, 120, 30), (10, 50, 90, 70)]


def reference_records(weights, tmp_path, lang):
    path = tmp_path / "reference.png"
    page(128, 80, BARS).save(path)
    records = extract_both_ways(weights, path, lang)
    assert len(records) == 2
    return records


def sixteen_bit_rgb(path):
    pixels = np.asarray(page(128, 80, BARS), dtype=np.uint16) * 257  # 0 -> 0, 255 -> 65535
    path.write_bytes(png_bytes(128, 80, 16, 2, [row.astype(">u2").tobytes() for row in pixels]))


def sixteen_bit_grey(path):
    pixels = np.asarray(page(128, 80, BARS, mode="L"), dtype=np.uint16) * 257
    path.write_bytes(png_bytes(128, 80, 16, 0, [row.astype(">u2").tobytes() for row in pixels]))


FORMATS = {
    "grey_png": lambda p: page(128, 80, BARS, mode="L").save(p, "PNG"),
    "rgba_png": lambda p: page(128, 80, BARS, mode="RGBA").save(p, "PNG"),
    "palette_png": lambda p: page(128, 80, BARS).convert("P").save(p, "PNG"),
    "rgb_16bit_png": sixteen_bit_rgb,
    "grey_16bit_png": sixteen_bit_grey,
    "bmp": lambda p: page(128, 80, BARS).save(p, "BMP"),
}


@pytest.mark.parametrize("lang", ["en", "vi"])
@pytest.mark.parametrize("name", list(FORMATS))
def test_other_pixel_formats_read_as_the_same_colour_image(generated_weights, tmp_path, name, lang):
    path = tmp_path / f"{name}.img"
    FORMATS[name](path)
    assert extract_both_ways(generated_weights, path, lang) == reference_records(generated_weights, tmp_path, lang)


def truncated_jpeg(path, keep):
    page(128, 80, BARS).save(path, "JPEG", quality=90)
    data = path.read_bytes()
    path.write_bytes(data[:int(len(data) * keep)])


UNREADABLE = {
    "empty_file": lambda p: p.write_bytes(b""),
    "jpeg_header_only": lambda p: truncated_jpeg(p, 0.05),
    "png_signature_only": lambda p: p.write_bytes(b"\x89PNG\r\n\x1a\n"),
    "png_without_pixels": lambda p: p.write_bytes(png_bytes(64, 64, 8, 2, None)),
    # Sizes beyond the image library's limits; it used to throw its own error here.
    "png_beyond_pixel_limit": lambda p: p.write_bytes(png_bytes(60000, 60000, 8, 2, None)),
    "bmp_beyond_height_limit": lambda p: p.write_bytes(
        b"BM" + struct.pack("<IHHI", 1078, 0, 0, 54) + struct.pack("<IiiHHIIiiII", 40, 20, 0x2F2F3A10, 1, 24, 0, 0,
                                                                      0, 0, 0, 0) + b"\xff" * 1024),
}


@pytest.mark.parametrize("name", list(UNREADABLE))
def test_unreadable_files(generated_weights, tmp_path, name):
    path = tmp_path / f"{name}.png"
    UNREADABLE[name](path)
    with pytest.raises(RuntimeError) as error:
        OcrEngine(str(generated_weights)).extract(str(path), "en")
    assert str(error.value) == f"Cannot read image: {path}"
    with pytest.raises(RuntimeError) as error:
        extract_text_cpp(str(path), str(generated_weights), lang="en")
    assert str(error.value) == f"Cannot read image: {path}"


@pytest.mark.parametrize("keep", [0.3, 0.6, 0.9])
def test_truncated_jpeg(generated_weights, tmp_path, keep):
    # Depending on where the cut falls the decoder gives up or fills in what
    # is missing; either answer is fine, nothing else is.
    path = tmp_path / "cut.jpg"
    truncated_jpeg(path, keep)
    for lang in ("en", "vi"):
        try:
            records = extract_both_ways(generated_weights, path, lang)
        except RuntimeError as error:
            assert str(error) == f"Cannot read image: {path}"
        else:
            check_well_formed(records, path, lang, generated=True)


def test_non_ascii_paths(generated_weights, tmp_path, test_models):
    folder = tmp_path / "th\u01b0 m\u1ee5c \u00fc"
    folder.mkdir()
    path = folder / "trang_\u1ea3nh_\u00fc.png"
    page(128, 80, BARS).save(path)
    weights = shutil.copytree(generated_weights, tmp_path / "tr\u1ecdng s\u1ed1")

    records = extract_both_ways(weights, path, "vi")
    assert records == reference_records(generated_weights, tmp_path, "vi")
    OcrEngine(str(weights)).extract(str(path), "vi", True)
    assert (folder / "trang_\u1ea3nh_\u00fc_annotated.png").stat().st_size > 0

    missing = folder / "kh\u00f4ng c\u00f3.png"
    with pytest.raises(RuntimeError) as error:
        OcrEngine(str(weights)).extract(str(missing))
    assert str(error.value) == f"Cannot read image: {missing}"
