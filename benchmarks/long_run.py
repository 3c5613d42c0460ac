"""Many extract calls on one engine: does its memory stay flat?

    python benchmarks/long_run.py [--calls 2000] [--weights DIR]

One OcrEngine reads a cycle of inputs, alternating "en" and "vi": rendered
pages (one with an upside-down line), a blank page, and files that fail (a
truncated PNG, an empty file, a directory). The weights folder holds the real
detection, classification and recognition models from DIR (default: the
repo's weights/) and the generated Vietnamese encoder/decoder of
tests/models/recognition_vi_models.py. Prints the resident set size (VmRSS)
at the start, after the first input has been read in each language, after
warm-up, every 250 calls and at the end. Warm-up (250 calls by default) is
what the runtime's memory arenas and the allocator need to reach the sizes of
the largest inputs; from then on memory should stay flat. Nothing is
asserted; this is not a test.
"""

import argparse
import pathlib
import shutil
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "tests" / "models"))

from render_page import render_page  # noqa: E402

VOCAB = '{"chars": ["V", "i", "\u1ec7", "t", " ", "N", "a", "m"], "total_vocab_size": 12}'


def rss_mib():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS in /proc/self/status")


def make_weights(real, folder):
    import recognition_vi_models

    folder.mkdir()
    for name in ("detection.onnx", "classification.onnx", "recognition.onnx"):
        shutil.copyfile(real / name, folder / name)
    models = folder.parent / "generated"
    models.mkdir()
    recognition_vi_models.build(models)
    shutil.copyfile(models / "recognition_vi_encoder.onnx", folder / "model_encoder.onnx")
    shutil.copyfile(models / "recognition_vi_decoder_script.onnx", folder / "model_decoder.onnx")
    (folder / "vocab.json").write_text(VOCAB, encoding="utf-8")
    return folder


def make_inputs(folder):
    """(path, whether it should be readable)."""
    folder.mkdir()
    inputs = []
    pages = [
        (["Invoice 2026-12-18: total $1,234.56", "Thanks for your order."], ()),
        (["KAVO reads text in images.", "Fast OCR for Python.", "Xin chao Viet Nam"], (1,)),
        (["The quick brown fox", "jumps over the lazy dog."], ()),
    ]
    for i, (lines, turned) in enumerate(pages):
        path = folder / f"page{i}.png"
        render_page(lines, path, size=28, upside_down=turned)
        inputs.append((path, True))
    blank = folder / "blank.png"
    render_page([], blank, width=320, height=200)
    inputs.append((blank, True))
    truncated = folder / "truncated.png"
    truncated.write_bytes((folder / "page0.png").read_bytes()[:60])
    empty = folder / "empty.png"
    empty.write_bytes(b"")
    directory = folder / "folder.png"
    directory.mkdir()
    inputs += [(truncated, False), (empty, False), (directory, False)]
    return inputs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--warm-up", type=int, default=250, help="calls before the steady state is measured")
    parser.add_argument("--weights", type=pathlib.Path, default=REPO / "weights")
    args = parser.parse_args()

    from _kavo_core import OcrEngine

    with tempfile.TemporaryDirectory(prefix="kavo_long_run_") as tmp:
        tmp = pathlib.Path(tmp)
        weights = make_weights(args.weights, tmp / "weights")
        inputs = make_inputs(tmp / "inputs")
        first_cycle = 2 * len(inputs)  # every input once in each language
        warm_up = min(args.warm_up, args.calls)

        engine = OcrEngine(str(weights))
        start_rss = rss_mib()
        print(f"{args.calls} calls over {len(inputs)} inputs, alternating en/vi")
        print("| calls | VmRSS MiB | since warm-up MiB | seconds |")
        print("|---:|---:|---:|---:|")
        print(f"| 0 | {start_rss:.1f} | | 0.0 |")

        regions = failures = 0
        warm_rss = None
        begin = time.perf_counter()
        for call in range(1, args.calls + 1):
            path, readable = inputs[(call - 1) // 2 % len(inputs)]
            lang = "en" if call % 2 else "vi"
            try:
                regions += len(engine.extract(str(path), lang, return_dict=True))
                if not readable:
                    raise AssertionError(f"{path} was read")
            except RuntimeError as error:
                if readable or str(error) != f"Cannot read image: {path}":
                    raise
                failures += 1
            if call == first_cycle:
                print(f"| {call} (every input read once) | {rss_mib():.1f} | | {time.perf_counter() - begin:.1f} |")
            if call == warm_up:
                warm_rss = rss_mib()
                print(f"| {call} (warm-up done) | {warm_rss:.1f} | 0.0 | {time.perf_counter() - begin:.1f} |")
            elif call % 250 == 0 or call == args.calls:
                rss = rss_mib()
                since = f"{rss - warm_rss:+.1f}" if warm_rss is not None else ""
                print(f"| {call} | {rss:.1f} | {since} | {time.perf_counter() - begin:.1f} |", flush=True)

        end_rss = rss_mib()
        print()
        print(f"regions read: {regions}, failing calls: {failures}")
        print(f"VmRSS start {start_rss:.1f} MiB, after warm-up {warm_rss:.1f} MiB, end {end_rss:.1f} MiB")
        per_1000 = (end_rss - warm_rss) / max(args.calls - warm_up, 1) * 1000
        print(f"growth after warm-up: {end_rss - warm_rss:+.1f} MiB ({per_1000:+.2f} MiB per 1000 calls)")


if __name__ == "__main__":
    main()
