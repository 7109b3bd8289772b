"""The same mask check with Pillow: the alpha must mark something, the grey composited over
black must too, and the result goes out as an RGB PNG. Prints the median milliseconds of RUNS
runs, the peak RSS in KiB and the size of the PNG."""
import io
import resource
import sys
import time

from PIL import Image, ImageChops


def check(data):
    mask = Image.open(io.BytesIO(data))
    mask.load()
    grey, alpha = mask.getchannel("L"), mask.getchannel("A")
    if alpha.getextrema()[1] == 0:
        raise ValueError("empty")
    composited = ImageChops.multiply(grey, alpha)  # grey × alpha ÷ 255: over opaque black
    if composited.getextrema()[1] == 0:
        raise ValueError("empty")
    out = io.BytesIO()
    Image.merge("RGB", (composited, composited, composited)).save(out, "PNG")
    return out.getvalue()


def main():
    data = open(sys.argv[1], "rb").read()
    times = []
    size = 0
    for _ in range(int(sys.argv[2])):
        start = time.perf_counter()
        size = len(check(data))
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    print(times[len(times) // 2], resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, size)


main()
