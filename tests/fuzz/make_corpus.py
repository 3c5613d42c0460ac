"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

The seeds are committed; run this again only to change them:
    .venv/bin/python tests/fuzz/make_corpus.py
"""

import io
import pathlib
import struct

import numpy as np
from PIL import Image, ImageDraw

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
CLASSES = 97


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))


def vocab_files():
    write("vocab_file", "abc.json", '{"chars": ["a", "b", "c"], "total_vocab_size": 7}')
    write("vocab_file", "vietnamese.json",
          '{"total_vocab_size": 12.9, "chars": ["V", "i", "\u1ec7", "t", " ", "N", "a", "m"], "extra": [1, 2]}')
    write("vocab_file", "bom_empty_chars.json", "\ufeff{\"chars\": [], \"total_vocab_size\": true}")
    write("vocab_file", "special_spelling.json", '{"chars": ["<eos>", "", "\\u00e9", "x"], "total_vocab_size": -3}')
    write("vocab_file", "root_array.json", '[{"chars": ["a"]}]')
    write("vocab_file", "null.json", "null")
    write("vocab_file", "size_string.json", '{"chars": ["a"], "total_vocab_size": "7"}')
    # Floats just inside the int range truncate toward zero.
    write("vocab_file", "size_float_int_max_edge.json", '{"chars": ["a"], "total_vocab_size": 2147483647.9}')
    write("vocab_file", "size_float_int_min_edge.json", '{"chars": ["a"], "total_vocab_size": -2147483648.9}')


def id_lists():
    def signed_bytes(ids):
        return bytes([0]) + bytes(i & 0xFF for i in ids)

    def int32s(ids):
        return bytes([1]) + b"".join(struct.pack("<i", i) for i in ids)

    write("vocab_decode", "sos_eos.bin", signed_bytes([1, 4, 5, 2, 6]))
    write("vocab_decode", "no_markers.bin", signed_bytes([4, 6, 7, 10]))
    write("vocab_decode", "specials_inside.bin", signed_bytes([6, 1, 4, 0, 3, 1, 7, 8, 9, 2]))
    write("vocab_decode", "out_of_range.bin", signed_bytes([1, -7, 4, 100, 11, 2]))
    write("vocab_decode", "wide_ids.bin", int32s([1, 99999, 4, -2147483648, 2147483647, 6, 2]))


def score_rows():
    def rows(winners, high=10.0):
        table = np.zeros((len(winners), CLASSES), dtype=np.float32)
        for t, k in enumerate(winners):
            table[t, k] = high
        return table.tobytes()

    write("ctc_decode", "hello.bin", rows([25, 25, 0, 54, 61, 0, 61, 64, 95, 96]))
    write("ctc_decode", "all_blank.bin", rows([0, 0, 0]))
    tie = np.zeros((1, CLASSES), dtype=np.float32)
    tie[0, [5, 9]] = 3.0
    write("ctc_decode", "tie.bin", tie.tobytes())
    extreme = np.full((2, CLASSES), -3.0e38, dtype=np.float32)
    extreme[0, 40] = 3.0e38
    extreme[1, 0] = np.inf
    write("ctc_decode", "extreme.bin", extreme.tobytes())


def images():
    def page(mode, size, fill):
        image = Image.new(mode, size, "white" if mode != "L" else 255)
        ImageDraw.Draw(image).rectangle((8, 10, size[0] - 9, 25), fill=fill)
        return image

    def encoded(image, fmt, **options):
        out = io.BytesIO()
        image.save(out, fmt, **options)
        return out.getvalue()

    write("extract_image", "bar.png", encoded(page("RGB", (64, 40), "black"), "PNG", optimize=True))
    write("extract_image", "bar_grey.png", encoded(page("L", (48, 36), 0), "PNG", optimize=True))
    write("extract_image", "bar_rgba.png", encoded(page("RGBA", (40, 32), (0, 0, 0, 255)), "PNG", optimize=True))
    write("extract_image", "bar.jpg", encoded(page("RGB", (64, 40), "black"), "JPEG", quality=60))
    write("extract_image", "bar.bmp", encoded(page("RGB", (20, 16), "black").resize((20, 16)), "BMP"))
    write("extract_image", "not_an_image.txt", "plain text, not an image\n")


if __name__ == "__main__":
    vocab_files()
    id_lists()
    score_rows()
    images()
