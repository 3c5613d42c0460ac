"""The ``kavo`` command: read the text of image files."""

import argparse
import json
import os
import pathlib
import sys

from kavo import OcrEngine

# What OpenCV's image reader decodes, by file name; used only to pick files out
# of a directory. Files named on the command line are always tried.
IMAGE_SUFFIXES = frozenset({
    ".bmp", ".dib", ".jpg", ".jpeg", ".jpe", ".jp2", ".png", ".webp", ".pbm", ".pgm", ".ppm",
    ".pxm", ".pnm", ".sr", ".ras", ".tif", ".tiff", ".exr", ".hdr", ".pic",
})
ANNOTATED_SUFFIX = "_annotated.png"
WEIGHTS_ENV = "KAVO_WEIGHTS"

DESCRIPTION = """\
Read the text in image files with KAVO: find the text regions, turn upside-down
ones, recognise each and print the texts in reading order."""

EPILOG = f"""\
output:
  plain     one line per text region, in reading order; with several images
            each image's lines follow a header line "==> FILE <=="
  --json    one JSON object per image per line:
            {{"file": FILE, "records": [{{"text": ..., "confidence": ...,
            "box": [[x, y] x 4]}}]}}, corners clockwise from top-left

annotated images:
  --annotate        writes <stem>{ANNOTATED_SUFFIX} next to each input
  --annotate PATH   one image: PATH is the file to write (its format follows
                    its extension); several images, a directory argument, an
                    existing directory or a PATH ending in "/": PATH is a
                    directory that receives <stem>{ANNOTATED_SUFFIX} per image
  An image without text gets no annotated copy. Without PATH, put --annotate
  after the images (or end the options with "--"), otherwise it takes the first
  image as its PATH.

weights:
  --weights DIR, else the folder named by ${WEIGHTS_ENV}, else ./weights (the
  folder that scripts/weights.sh fills, when run from the repository root).
  It must hold detection.onnx and classification.onnx, plus recognition.onnx
  for English or model_encoder.onnx, model_decoder.onnx and vocab.json for
  Vietnamese.

exit status:
  0 every image was read; 1 some image could not be read (each failure is
  reported on stderr with the engine's message, and the others are still
  processed); 2 bad arguments."""


def build_parser():
    parser = argparse.ArgumentParser(
        prog="kavo", description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument(
        "images", nargs="*", metavar="IMAGE",
        help="image file, or directory whose image files are read in name order "
             f"(earlier *{ANNOTATED_SUFFIX} outputs there are skipped)")
    parser.add_argument(
        "--weights", metavar="DIR",
        help=f"folder of model weights (default: ${WEIGHTS_ENV} if set, else ./weights)")
    parser.add_argument(
        "--lang", choices=("en", "vi"), default="en",
        help="recognizer: en = English, vi = Vietnamese (default: en; the Python API defaults to vi)")
    parser.add_argument(
        "--json", action="store_true",
        help="print one JSON object per image (text, confidence and box of every region)")
    parser.add_argument(
        "--annotate", nargs="?", const="", metavar="PATH",
        help="also write a copy of each image with the regions outlined and labelled; "
             "see 'annotated images' below for where")
    return parser


def expand_inputs(arguments):
    """(files to read, errors): directories become their image files, sorted by name."""
    files, errors = [], []
    for argument in arguments:
        path = pathlib.Path(argument)
        if not path.is_dir():
            files.append(argument)
            continue
        try:
            found = sorted(
                entry.name for entry in path.iterdir()
                if entry.is_file() and entry.suffix.lower() in IMAGE_SUFFIXES
                and not entry.name.endswith(ANNOTATED_SUFFIX))
        except OSError as error:
            errors.append(f"{argument}: {error.strerror}")
            continue
        if not found:
            errors.append(f"{argument}: no image files in this directory")
        files.extend(str(path / name) for name in found)
    return files, errors


def annotation_targets(args, files):
    """Output path per input file, or None per file when nothing is annotated."""
    if args.annotate is None:
        return [None] * len(files)
    if args.annotate == "":
        return [str(pathlib.Path(f).parent / (pathlib.Path(f).stem + ANNOTATED_SUFFIX)) for f in files]
    into_directory = (len(files) > 1 or any(os.path.isdir(a) for a in args.images)
                      or os.path.isdir(args.annotate) or args.annotate.endswith(("/", os.sep)))
    if not into_directory:
        return [args.annotate]
    folder = pathlib.Path(args.annotate)
    return [str(folder / (pathlib.Path(f).stem + ANNOTATED_SUFFIX)) for f in files]


class Progress:
    """One transient "[i/n] FILE" line on stderr, only for a terminal and several images."""

    def __init__(self, total, stream):
        self.total = total
        self.stream = stream
        self.active = total > 1 and stream.isatty()

    def show(self, index, name):
        if self.active:
            self.stream.write(f"\r\033[K[{index}/{self.total}] {name}")
            self.stream.flush()

    def clear(self):
        if self.active:
            self.stream.write("\r\033[K")
            self.stream.flush()


def print_records(name, records, args, several, out):
    if args.json:
        json_records = [{"text": r["text"], "confidence": r["confidence"], "box": [list(p) for p in r["box"]]}
                        for r in records]
        out.write(json.dumps({"file": name, "records": json_records}, ensure_ascii=False) + "\n")
    else:
        if several:
            out.write(f"==> {name} <==\n")
        for record in records:
            out.write(record["text"] + "\n")
    out.flush()


def main(argv=None):
    """Runs the command on `argv` (default: sys.argv[1:]); returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if not args.images:
            hint = ""
            if args.annotate:
                hint = (f" (--annotate took {args.annotate!r} as its PATH: put --annotate after the images, "
                        "or end the options with --)")
            parser.error("no image given" + hint)
        weights = args.weights or os.environ.get(WEIGHTS_ENV) or "weights"
        if not os.path.isdir(weights):
            parser.error(f"weights folder {weights!r} not found; pass --weights DIR or set {WEIGHTS_ENV}")
        files, failures = expand_inputs(args.images)
        targets = annotation_targets(args, files)
        if len(files) > 1 and args.annotate and os.path.isfile(args.annotate):
            parser.error(f"--annotate {args.annotate}: several images need a directory there, not a file")
        written = [t for t in targets if t is not None]
        clashing = sorted({t for t in written if written.count(t) > 1})
        if clashing:
            parser.error("several images would write the same annotated file: " + ", ".join(clashing))
    except SystemExit as stop:
        return stop.code if isinstance(stop.code, int) else 2

    for message in failures:
        print(f"kavo: {message}", file=sys.stderr)

    # Unreadable files are reported below with the engine's message; OpenCV's own
    # warning about them would only repeat it.
    os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")

    engine = OcrEngine(weights)
    several = len(files) > 1
    progress = Progress(len(files), sys.stderr)
    try:
        for index, (name, target) in enumerate(zip(files, targets), start=1):
            progress.show(index, name)
            try:
                if target is not None:
                    pathlib.Path(target).parent.mkdir(parents=True, exist_ok=True)
                records = engine.extract(name, args.lang, target is not None, target or "", True)
            except Exception as error:  # the engine's message says what was wrong
                progress.clear()
                print(f"kavo: {name}: {error}", file=sys.stderr)
                failures.append(name)
                continue
            progress.clear()
            print_records(name, records, args, several, sys.stdout)
            if target is not None and not records:
                print(f"kavo: {name}: no text found, no annotated image written", file=sys.stderr)
            elif target is not None and not os.path.exists(target):
                print(f"kavo: {name}: could not write the annotated image {target}", file=sys.stderr)
                failures.append(name)
    except KeyboardInterrupt:
        progress.clear()
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. `kavo ... | head`): stop quietly.
        sys.stdout = open(os.devnull, "w")
        return 1
    return 1 if failures else 0
