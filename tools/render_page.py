"""Renders pages of known text, for tests, benchmarks and the sample image.

    python tools/render_page.py OUT.png [--line TEXT ...] [--font NAME] [--size PX]

Without --line it renders the sample page. As a module, render_page() returns
every line's text and bounding box, so callers can check what OCR found.
"""

import argparse
import pathlib

from PIL import Image, ImageDraw, ImageFont

FONT_DIRS = [pathlib.Path("/usr/share/fonts/truetype")]

SAMPLE_LINES = [
    "KAVO reads text in images.",
    "Fast OCR for Python, written in C++.",
    "Invoice 2026-12-18: total $1,234.56",
    "The quick brown fox jumps over the lazy dog.",
]


def find_font(name):
    """Path of a TrueType font by file name, e.g. "DejaVuSans.ttf" or "LiberationSerif-Regular"."""
    file_name = name if name.endswith(".ttf") else name + ".ttf"
    for root in FONT_DIRS:
        for candidate in root.rglob(file_name):
            return candidate
    raise FileNotFoundError(f"font {file_name!r} not found under {', '.join(map(str, FONT_DIRS))}")


def render_page(lines, path=None, *, font="DejaVuSans.ttf", size=32, margin=40, line_spacing=1.8,
                width=None, height=None, upside_down=(), indent=None):
    """Draws `lines` black on white, one under the other, and saves to `path` if given.

    upside_down: indices of lines drawn turned by 180 degrees.
    indent: optional per-line x offsets in pixels.
    Returns (image, records); each record has "text", "box" = (x0, y0, x1, y1)
    with x1, y1 exclusive, and "upside_down".
    """
    face = ImageFont.truetype(str(find_font(font)), size)
    indent = list(indent) if indent is not None else [0] * len(lines)
    bboxes = [face.getbbox(text) for text in lines]
    step = int(round(size * line_spacing))
    needed_w = max((b[2] - b[0]) + x for b, x in zip(bboxes, indent)) + 2 * margin if lines else 2 * margin
    needed_h = step * len(lines) + 2 * margin
    page = Image.new("RGB", (max(width or 0, needed_w), max(height or 0, needed_h)), "white")

    records = []
    for i, (text, bbox, x_off) in enumerate(zip(lines, bboxes, indent)):
        w, h = bbox[2] - bbox[0], bbox[3] - bbox[1]
        line = Image.new("RGB", (w, h), "white")
        ImageDraw.Draw(line).text((-bbox[0], -bbox[1]), text, font=face, fill="black")
        turned = i in upside_down
        if turned:
            line = line.rotate(180)
        x0, y0 = margin + x_off, margin + i * step
        page.paste(line, (x0, y0))
        records.append({"text": text, "box": (x0, y0, x0 + w, y0 + h), "upside_down": turned})
    if path is not None:
        page.save(path)
    return page, records


def main():
    parser = argparse.ArgumentParser(description="Render a page of known text to a PNG file.")
    parser.add_argument("out", help="output PNG path")
    parser.add_argument("--line", action="append", help="a line of text (repeat); default: the sample page")
    parser.add_argument("--font", default="DejaVuSans.ttf", help="font file name under /usr/share/fonts/truetype")
    parser.add_argument("--size", type=int, default=32, help="font size in pixels")
    args = parser.parse_args()
    _, records = render_page(args.line or SAMPLE_LINES, args.out, font=args.font, size=args.size)
    for record in records:
        print(record["text"])


if __name__ == "__main__":
    main()
