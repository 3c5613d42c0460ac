"""English OCR from end to end with the real weights, on rendered pages."""

import pytest

from _kavo_core import OcrEngine
from render_page import render_page
from text_metrics import character_error_rate

LINES = [
    "Shipping manifest for order 4471",
    "Deliver before Friday, 10:30 am",
    "Contact: ops@example.com",
    "Weight 12.5 kg (fragile)",
    "Signed by the warehouse team",
]
UPSIDE_DOWN = 2


@pytest.fixture(scope="module")
def engine(real_weights):
    return OcrEngine(str(real_weights))


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    path = tmp_path_factory.mktemp("page") / "manifest.png"
    _, records = render_page(LINES, path, font="LiberationSerif-Regular.ttf", size=36, upside_down={UPSIDE_DOWN})
    return path, records


def test_page_reads_back_with_low_error_rate(engine, page):
    path, _ = page
    texts = engine.extract(str(path), "en")
    assert len(texts) == len(LINES), texts
    rate = character_error_rate(LINES, texts)
    print(f"character error rate {rate:.4f}: {texts}")
    assert rate < 0.05, texts


def test_upside_down_line_is_turned_and_read(engine, page):
    path, _ = page
    texts = engine.extract(str(path), "en")
    assert texts[UPSIDE_DOWN] == LINES[UPSIDE_DOWN]


def overlap(a, b):
    """Intersection over union of two (x0, y0, x1, y1) rectangles."""
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    inter = max(w, 0) * max(h, 0)
    area = lambda r: (r[2] - r[0]) * (r[3] - r[1])
    return inter / (area(a) + area(b) - inter)


def test_records_cover_their_lines_in_reading_order(engine, page):
    path, lines = page
    records = engine.extract(str(path), "en", return_dict=True)
    assert len(records) == len(lines)
    for record, line in zip(records, lines):
        xs = [x for x, _ in record["box"]]
        ys = [y for _, y in record["box"]]
        assert overlap((min(xs), min(ys), max(xs), max(ys)), line["box"]) > 0.5, (record, line)
        assert 0.5 < record["confidence"] <= 1.0


def test_results_do_not_depend_on_annotation(engine, page, tmp_path):
    path, _ = page
    annotated = tmp_path / "out.png"
    plain = engine.extract(str(path), "en", return_dict=True)
    with_file = engine.extract(str(path), "en", True, str(annotated), True)
    assert plain == with_file
    assert annotated.stat().st_size > 0
