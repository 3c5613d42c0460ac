"""Pages of known English text read by KAVO and by Tesseract: speed, accuracy and
where KAVO spends its time.

    python benchmarks/bench_pages.py [--weights DIR] [--profiler PATH] [--pages N]

Renders a fixed, seeded set of pages with tools/render_page.py, reads every page
with KAVO (one OcrEngine, lang "en") and with Tesseract (`tesseract PAGE stdout
-l eng`, a new process per page, as the command is used), alternating page by
page, and prints markdown tables. Nothing here asserts a time; benchmarks/run.sh
builds the stage profiler and runs this script.
"""

import argparse
import json
import os
import pathlib
import random
import re
import statistics
import subprocess
import sys
import time

import numpy as np
from PIL import Image

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))

from render_page import render_page  # noqa: E402

FONTS = ["DejaVuSans", "LiberationSerif-Regular", "LiberationSans-Regular", "DejaVuSerif"]
# Large pages: at least this size (width, height); the others are as large as their text.
LARGE_PAGES = [(1920, 1080), (2560, 1440), (1920, 1080), (2480, 3508)]
WORDS = """
the of and to in is was for on that with as by at from his her they this which are have be
had not but what all were when we there can an your one their said if do will each about how
up out them then she many some so these would other into has more two like him see time could
no make than first been its who now people my made over did down only way find use may water
long little very after words called just where most know get through back much before go good
new write our used me man too any day same right look think also around another came come work
three word must because does part even place well such here take why things help put years
different away again off went old number great tell men say small every found still between name
should home big give air line set own under read last never us left end along while might next
sound below saw something thought both few those always looked show large often together asked
house world going want school important until form food keep children feet land side without boy
once animals life enough took sometimes four head above kind began almost live page got earth need
far hand high year mother light parts country father let night following picture being study second
eyes soon times story boys since white days ever paper hard near sentence better best across during
today others sure means knew its try told young miles sun ways thing whole hear example heard several
change answer room sea against top turned learn point city play toward five using himself usually
""".split()
EXTRAS = ["2026", "1,234.56", "$19.99", "12%", "(A-7)", "No. 42", "3:45", "x-ray", "e-mail", "OK",
          "Invoice", "Total:", "USA", "Python", "C++", "ONNX", "2nd", "v1.4", "#17", "9/11"]


def page_lines(rng, count):
    lines = []
    for _ in range(count):
        words = [rng.choice(WORDS) for _ in range(rng.randint(3, 9))]
        if rng.random() < 0.4:
            words.insert(rng.randrange(len(words) + 1), rng.choice(EXTRAS))
        words[0] = words[0].capitalize()
        line = " ".join(words)
        if rng.random() < 0.5:
            line += rng.choice([".", ",", ";", ":", "?", "!"])
        lines.append(line)
    return lines


def render_pages(out_dir, count, seed):
    """[(path, reference text, description)] for a seeded set of pages."""
    rng = random.Random(seed)
    out_dir.mkdir(parents=True, exist_ok=True)
    pages = []
    for i in range(count):
        font = FONTS[i % len(FONTS)]
        size = rng.randint(20, 40)
        lines = page_lines(rng, rng.randint(5, 30))
        width, height = LARGE_PAGES[(i // 3) % len(LARGE_PAGES)] if i % 3 == 0 else (None, None)
        indent = [rng.choice([0, 0, 0, rng.randint(10, 120)]) for _ in lines]
        path = out_dir / f"page_{i:02d}.png"
        image, _ = render_page(lines, path, font=font + ".ttf", size=size, width=width, height=height,
                               indent=indent)
        pages.append((path, "\n".join(lines), f"{font} {size}px, {len(lines)} lines, {image.width}x{image.height}"))
    return pages


def normalise(text):
    """Lines stripped, blank runs made one space, empty lines dropped."""
    lines = (re.sub(r"\s+", " ", line).strip() for line in text.splitlines())
    return "\n".join(line for line in lines if line)


def edit_distance(a, b):
    """Levenshtein distance, one row at a time with numpy."""
    if not a or not b:
        return len(a) + len(b)
    b_codes = np.array([ord(c) for c in b], dtype=np.int64)
    steps = np.arange(len(b) + 1, dtype=np.int64)
    row = steps.copy()
    for i, ca in enumerate(a, start=1):
        substitute = row[:-1] + (b_codes != ord(ca))
        delete = row[1:] + 1
        best = np.empty_like(row)
        best[0] = i
        best[1:] = np.minimum(substitute, delete)
        # Insertions: best[j] = min over k <= j of best[k] + (j - k).
        row = np.minimum.accumulate(best - steps) + steps
    return int(row[-1])


def kavo_reader(weights):
    from _kavo_core import OcrEngine

    engine = OcrEngine(str(weights))

    def read(path):
        return "\n".join(engine.extract(str(path), "en"))

    return read


def tesseract_read(path):
    result = subprocess.run(["tesseract", str(path), "stdout", "-l", "eng"], capture_output=True, text=True,
                            check=True)
    return result.stdout


def timed(read, path, repeat=1):
    """(fastest of `repeat` runs in seconds, the text read)."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        text = read(path)
        best = min(best, time.perf_counter() - start)
    return best, text


def summary(name, times, errors, spaceless_errors, references):
    return {
        "engine": name,
        "pages/s": len(times) / sum(times),
        "median": statistics.median(times),
        "p90": float(np.percentile(times, 90)),
        "cer": sum(errors) / sum(len(r) for r in references),
        "cer_spaceless": sum(spaceless_errors) / sum(len(r.replace(" ", "")) for r in references),
    }


STAGES = [
    ("decode (imread, colour conversion, canvas copy)", lambda s: s["decode"], False),
    ("detection preprocessing (resize, normalise)", lambda s: s["det_pre"], False),
    ("detection inference", lambda s: s["det_model"], True),
    ("box extraction (threshold, contours, unclip, filter)", lambda s: s["det_boxes"], False),
    ("reading order and crop", lambda s: s["crop"], False),
    ("direction: preprocessing, softmax, turning", lambda s: s["cls_total"] - s["cls_model"], False),
    ("direction inference", lambda s: s["cls_model"], True),
    ("recognition preprocessing", lambda s: s["rec_pre"], False),
    ("recognition inference", lambda s: s["rec_model"], True),
    ("CTC decoding", lambda s: s["rec_decode"], False),
    ("annotation drawing", lambda s: s["annotate"], False),
]


def stage_table(profiles):
    total = sum(p["total"] for p in profiles)
    rows, accounted, inside = [], 0.0, 0.0
    for name, get, is_model in STAGES:
        seconds = sum(get(p) for p in profiles)
        accounted += seconds
        inside += seconds if is_model else 0.0
        rows.append((name, seconds))
    rows.append(("rest (wrapper totals minus the parts above)", total - accounted))
    lines = ["| KAVO stage | ms / page | share |", "|---|---:|---:|"]
    for name, seconds in rows:
        lines.append(f"| {name} | {1000 * seconds / len(profiles):.1f} | {100 * seconds / total:.1f}% |")
    lines.append(f"| **total** | **{1000 * total / len(profiles):.1f}** | 100% |")
    return "\n".join(lines), inside / total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--weights", default=str(REPO / "weights"), help="weights folder (default: the repo's)")
    parser.add_argument("--profiler", default=str(REPO / "build" / "bench" / "benchmarks" / "kavo_stage_profile"),
                        help="the kavo_stage_profile executable (benchmarks/run.sh builds it)")
    parser.add_argument("--pages", type=int, default=24, help="number of pages (default 24)")
    parser.add_argument("--seed", type=int, default=2026, help="seed of the page set (default 2026)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs per page and engine; the fastest counts (default 3)")
    parser.add_argument("--out", default=str(REPO / "build" / "bench_pages"), help="folder for the rendered pages")
    args = parser.parse_args()
    if not pathlib.Path(args.profiler).is_file():
        parser.error(f"{args.profiler} not found; build it with benchmarks/run.sh")

    pages = render_pages(pathlib.Path(args.out), args.pages, args.seed)
    references = [normalise(text) for _, text, _ in pages]
    reference_chars = sum(len(r) for r in references)

    kavo = kavo_reader(args.weights)
    load_seconds, _ = timed(kavo, pages[0][0])  # models load on the first call
    blank = pathlib.Path(args.out) / "blank.png"
    Image.new("RGB", (64, 64), "white").save(blank)
    tesseract_start = statistics.median(timed(tesseract_read, blank)[0] for _ in range(3))

    results = {"KAVO": ([], [], []), "Tesseract": ([], [], [])}
    load_before = os.getloadavg()[0]
    for (path, _, _), reference in zip(pages, references):
        for name, read in (("KAVO", kavo), ("Tesseract", tesseract_read)):
            seconds, text = timed(read, path, args.repeat)
            results[name][0].append(seconds)
            text = normalise(text)
            results[name][1].append(edit_distance(text, reference))
            results[name][2].append(edit_distance(text.replace(" ", ""), reference.replace(" ", "")))
    profile = subprocess.run([args.profiler, "--repeat", str(args.repeat), args.weights]
                             + [str(p) for p, _, _ in pages],
                             capture_output=True, text=True, check=True)
    load_after = os.getloadavg()[0]
    profiles = [json.loads(line) for line in profile.stdout.splitlines()]

    rows = [summary(name, *measured, references) for name, measured in results.items()]
    print(f"{len(pages)} pages (seed {args.seed}): fonts {', '.join(FONTS)}; sizes 20-40 px; 5-30 lines; "
          f"{sum('1920x' in d or '2560x' in d or '2480x' in d for _, _, d in pages)} pages at 1920x1080 or larger; "
          f"{reference_chars} reference characters")
    print(f"machine: {os.cpu_count()} CPUs visible, {len(os.sched_getaffinity(0))} usable by this process; "
          f"load average {load_before:.1f} before, {load_after:.1f} after\n")
    print("| engine | pages/s | median s/page | p90 s/page | character error rate | CER without spaces |")
    print("|---|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r['engine']} | {r['pages/s']:.2f} | {r['median']:.3f} | {r['p90']:.3f} | {100 * r['cer']:.2f}% "
              f"| {100 * r['cer_spaceless']:.2f}% |")
    kavo_row, tess_row = rows
    table, model_share = stage_table(profiles)
    print()
    print(table)
    print(f"\ninside model runs: {100 * model_share:.1f}% of KAVO's time; outside: {100 * (1 - model_share):.1f}%")
    print("\ngoals:")
    goals = [
        ("character error rate no higher than Tesseract's", kavo_row["cer"] <= tess_row["cer"],
         f"{100 * kavo_row['cer']:.2f}% vs {100 * tess_row['cer']:.2f}%"),
        ("median time per page at most half of Tesseract's", kavo_row["median"] <= 0.5 * tess_row["median"],
         f"{kavo_row['median']:.3f} s vs {tess_row['median']:.3f} s"),
        ("code outside model runs under 10% of KAVO's time", 1 - model_share < 0.10,
         f"{100 * (1 - model_share):.1f}%"),
    ]
    for goal, met, figures in goals:
        print(f"- {'met' if met else 'MISSED'}: {goal} ({figures})")
    print(f"""
method:
- times are wall-clock seconds per page, the fastest of {args.repeat} runs. KAVO: OcrEngine.extract(page, "en") from Python on one engine;
  its first call, which loads the models, is made before timing ({load_seconds:.2f} s). Tesseract: one
  `tesseract PAGE stdout -l eng` process per page; its start-up alone (a blank 64x64 image) takes
  {tesseract_start:.3f} s and is included, as it is in every use of the command.
- character error rate: edit distance between each page's text and the known text, summed over pages and
  divided by the reference length; both texts are normalised alike (lines stripped, blank runs made one
  space, empty lines dropped, lines joined with newlines). KAVO's text is its regions in reading order,
  one per line. "CER without spaces" repeats the count with every space removed from both texts, to
  show how much of the error is missing or extra word gaps.
- stages: benchmarks/stage_profile.cpp runs the engine's steps through the public wrapper APIs on the
  same pages (after one untimed warm-up page; each stage's fastest of {args.repeat} runs). Each model runs a second time alone, on the same input,
  in a second session over the same file: that is the inference time. Preprocessing, box extraction,
  crops and CTC decoding are timed directly on the same data; the direction row is the classifier's
  total minus its inference; "rest" is what the wrapper totals hold beyond the parts (copies into
  batches, buffer handling, timer noise).""")


if __name__ == "__main__":
    main()
