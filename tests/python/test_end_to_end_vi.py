"""Vietnamese path from end to end: the real detector and classifier with the
generated encoder/decoder, whose token script depends on the crop's width."""

import shutil

import pytest

from _kavo_core import OcrEngine, extract_text_cpp
from conftest import VI_VOCAB
from render_page import render_page



@pytest.fixture
def vi_weights(tmp_path, real_weights, test_models):
    folder = tmp_path / "weights"
    folder.mkdir()
    for name in ("detection.onnx", "classification.onnx"):
        shutil.copyfile(real_weights / name, folder / name)
    shutil.copyfile(test_models / "recognition_vi_encoder.onnx", folder / "model_encoder.onnx")
    shutil.copyfile(test_models / "recognition_vi_decoder_script.onnx", folder / "model_decoder.onnx")
    (folder / "vocab.json").write_text(VI_VOCAB, encoding="utf-8")
    return folder


@pytest.fixture
def page(tmp_path):
    # Narrow crops (32-pixel-high width up to 200) get the script "Nam",
    # wide ones "Việt Nam".
    lines = ["Xin chao", "Thanh pho Ho Chi Minh, Viet Nam", "Ha Noi"]
    path = tmp_path / "trang.png"
    render_page(lines, path, font="NotoSans-Regular.ttf", size=36)
    return path


def test_default_language_reads_every_region_with_its_script(vi_weights, page):
    expected = ["Nam", "Vi\u1ec7t Nam", "Nam"]
    assert OcrEngine(str(vi_weights)).extract(str(page)) == expected
    assert extract_text_cpp(str(page), str(vi_weights)) == expected


def test_records_carry_utf8_text_and_the_mean_probability(vi_weights, page):
    records = OcrEngine(str(vi_weights)).extract(str(page), return_dict=True)
    assert [r["text"].encode("utf-8") for r in records] == [b"Nam", b"Vi\xe1\xbb\x87t Nam", b"Nam"]
    # "Nam" is emitted with probabilities 0.9, 0.8, 0.7.
    assert records[0]["confidence"] == pytest.approx(0.8, abs=1e-6)
    assert records[1]["confidence"] == pytest.approx((0.9 + 0.8 + 0.7 + 0.95 + 0.6 + 0.85 + 0.75 + 0.9) / 8, abs=1e-6)


def test_annotated_copy_with_vietnamese_labels(vi_weights, page, tmp_path):
    target = tmp_path / "nh\u00e3n.png"
    texts = OcrEngine(str(vi_weights)).extract(str(page), "vi", True, str(target))
    assert len(texts) == 3
    assert target.stat().st_size > 0
