#!/usr/bin/python3
"""The shrink of the tool pages done by Pillow: halvings while both halves stay above the
target, then Lanczos to the target, JPEG quality 94. Prints the median milliseconds of each
target edge given on the command line: reference.py INPUT RUNS EDGE..."""
import io
import statistics
import sys
import time

from PIL import Image


def shrink(data, edge):
    image = Image.open(io.BytesIO(data))
    image.load()
    w, h = image.size
    factor = edge / max(w, h)
    tw, th = max(1, round(w * factor)), max(1, round(h * factor))
    while image.width * 0.5 > tw and image.height * 0.5 > th:
        image = image.resize((max(tw, image.width // 2), max(th, image.height // 2)), Image.Resampling.LANCZOS)
    image = image.resize((tw, th), Image.Resampling.LANCZOS)
    out = io.BytesIO()
    image.save(out, "JPEG", quality=94)
    return out.getvalue()


def main():
    path, runs, edges = sys.argv[1], int(sys.argv[2]), [int(e) for e in sys.argv[3:]]
    data = open(path, "rb").read()
    for edge in edges:
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            shrink(data, edge)
            times.append((time.perf_counter() - start) * 1000)
        print(f"{edge} {statistics.median(times):.1f}")


main()
