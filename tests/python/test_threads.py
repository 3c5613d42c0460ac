"""Several Python threads on one engine and on the shared engine at once get
exactly what serial calls get, failures included."""

import threading

import pytest
from PIL import Image, ImageDraw

from _kavo_core import OcrEngine, extract_text_cpp

THREADS = 3
ROUNDS = 2


@pytest.fixture
def weights(generated_weights):
    return generated_weights


@pytest.fixture
def images(tmp_path):
    """Pages with 0, 1 and 3 regions, and a file that is not an image."""
    paths = []
    for name, bars in [("blank", []), ("one", [(10, 10, 150, 30)]),
                       ("three", [(5, 5, 55, 20), (75, 6, 195, 22), (15, 60, 125, 85)])]:
        image = Image.new("RGB", (200, 100), "white")
        draw = ImageDraw.Draw(image)
        for bar in bars:
            draw.rectangle(bar, fill="black")
        path = tmp_path / f"{name}.png"
        image.save(path)
        paths.append(str(path))
    broken = tmp_path / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n not really")
    paths.append(str(broken))
    return paths


def calls(weights, images):
    """Every (kind, image, lang, weights spelling) combination. A few shared
    calls spell the folder with a trailing separator, so the shared engine is
    replaced while other threads use it."""
    plain, other = str(weights), str(weights) + "/"
    work = [(kind, image, lang, plain) for kind in ("instance", "shared") for image in images for lang in ("en", "vi")]
    return work + [("shared", images[2], lang, other) for lang in ("en", "vi")]


def outcome(engine, call):
    kind, image, lang, spelling = call
    try:
        if kind == "instance":
            return engine.extract(image, lang, return_dict=True)
        return extract_text_cpp(image, spelling, lang=lang, return_dict=True)
    except RuntimeError as error:
        return f"RuntimeError: {error}"


def test_concurrent_calls_match_serial_calls(weights, images):
    work = calls(weights, images)
    serial = OcrEngine(str(weights))
    expected = {call: outcome(serial, call) for call in work}
    # The fixtures must give distinct answers, or mixing them up would go unseen.
    assert len({repr(v) for v in expected.values()}) >= 5
    assert f"RuntimeError: Cannot read image: {images[-1]}" in expected.values()

    engine = OcrEngine(str(weights))
    start = threading.Barrier(THREADS)
    results = [[] for _ in range(THREADS)]
    errors = []

    def worker(index):
        try:
            start.wait()
            for round_ in range(ROUNDS):
                # Each thread walks the calls from its own offset, so different
                # calls overlap in every round.
                for k in range(len(work)):
                    call = work[(k + index * 3 + round_) % len(work)]
                    results[index].append((call, outcome(engine, call)))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert not errors
    for index in range(THREADS):
        assert len(results[index]) == ROUNDS * len(work)
        for call, got in results[index]:
            assert got == expected[call], call
