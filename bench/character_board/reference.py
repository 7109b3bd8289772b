#!/usr/bin/env python3
"""Pillow doing what the character studio does in the page, from the same files.

  reference.py make DIR          writes the input pictures (fixed seed, textured content)
  reference.py board PLAN RUNS   composes a board from a plan (crops, scaling, pasting, PNG)
  reference.py collage PLAN RUNS composes a collage from a plan (cards, captions, PNG)

The plans (sizes, crops and cells) come from the page's own arithmetic, so both sides draw
the same rectangles. Prints "<best ms> <PNG bytes>".
"""
import io
import json
import random
import sys
import time

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont


def textured(width, height, seed):
    rng = random.Random(seed)
    small = Image.new("RGB", (max(8, width // 64), max(8, height // 64)))
    small.putdata([(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(small.width * small.height)])
    base = small.resize((width, height), Image.BICUBIC)
    noise = Image.effect_noise((width, height), 28).convert("RGB")
    picture = ImageChops.add(base, noise, scale=1.0, offset=-96)
    draw = ImageDraw.Draw(picture)
    for _ in range(40):
        x, y = rng.randrange(width), rng.randrange(height)
        r = rng.randrange(min(width, height) // 20, min(width, height) // 5)
        draw.ellipse((x - r, y - r, x + r, y + r), outline=(rng.randrange(256),) * 3, width=max(2, r // 12))
    return picture.filter(ImageFilter.SMOOTH)


def make(folder):
    import os
    os.makedirs(folder, exist_ok=True)
    sizes = {
        "small_base": (1200, 1600), "small_turn": (2400, 1600),
        "large_base": (3456, 4608), "large_turn": (4992, 3328),
    }
    for i in range(24):
        sizes[f"shot{i}"] = (1024, 1024) if i % 3 else (768, 1024)
    for n, (name, (w, h)) in enumerate(sizes.items()):
        textured(w, h, n).save(f"{folder}/{name}.png", compress_level=6)


def best(runs, work):
    times, size = [], 0
    for _ in range(runs):
        start = time.perf_counter()
        size = work()
        times.append((time.perf_counter() - start) * 1000)
    return min(times), size


def encode(canvas):
    out = io.BytesIO()
    canvas.save(out, "PNG", compress_level=6)
    return len(out.getvalue())


def board(plan):
    portrait = Image.open(plan["files"][0]).convert("RGBA")
    turnaround = Image.open(plan["files"][1]).convert("RGB")
    r, g, b, a = portrait.getpixel((2, 2))
    canvas = Image.new("RGB", (plan["width"], plan["height"]), (r, g, b) if a >= 240 else (255, 255, 255))
    k = plan["width"] / 1800
    for picture, d in zip((portrait, turnaround), plan["draws"]):
        box = (round(d["sx"]), round(d["sy"]), round(d["sx"] + d["sw"]), round(d["sy"] + d["sh"]))
        size = (round(d["w"] * k), round(d["h"] * k))
        part = picture.resize(size, Image.LANCZOS, box=box)
        canvas.paste(part, (round(d["x"] * k), round(d["y"] * k)), part if part.mode == "RGBA" else None)
    return encode(canvas)


def caption_font():
    # The font the system picks for Chinese text, as Chromium does for the page's captions.
    import subprocess
    try:
        path = subprocess.run(["fc-match", "-f", "%{file}", "sans-serif:lang=zh"], capture_output=True, text=True, check=True).stdout
        return ImageFont.truetype(path, 18)
    except (OSError, subprocess.CalledProcessError):
        return ImageFont.load_default()


def collage(plan):
    canvas = Image.new("RGB", (plan["width"], plan["height"]), (0xF6, 0xF7, 0xF9))
    draw = ImageDraw.Draw(canvas)
    font = caption_font()
    for cell in plan["cells"]:
        x, y, w, h, ih = (round(cell[k]) for k in ("x", "y", "w", "h", "imageH"))
        picture = Image.open(cell["file"]).convert("RGB")
        scale = max(w / picture.width, ih / picture.height)
        sw, sh = w / scale, ih / scale
        sx, sy = (picture.width - sw) / 2, (picture.height - sh) / 2
        card = Image.new("RGB", (w, h), (255, 255, 255))
        card.paste(picture.resize((w, ih), Image.LANCZOS, box=(sx, sy, sx + sw, sy + sh)), (0, 0))
        mask = Image.new("L", (w, h), 0)
        ImageDraw.Draw(mask).rounded_rectangle((0, 0, w - 1, h - 1), 14, fill=255)
        canvas.paste(card, (x, y), mask)
        draw.rectangle((x, y + ih, x + w, y + ih), fill=(0xF0, 0xF1, 0xF4))
        draw.rounded_rectangle((x, y, x + w - 1, y + h - 1), 14, outline=(0xE2, 0xE5, 0xEC), width=2)
        draw.text((x + w / 2, y + ih + 19), cell["title"], fill=(0x27, 0x27, 0x2A), font=font, anchor="mm")
    return encode(canvas)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        with open(sys.argv[2], encoding="utf-8") as f:
            plan = json.load(f)
        work = board if sys.argv[1] == "board" else collage
        ms, size = best(int(sys.argv[3]), lambda: work(plan))
        print(f"{ms:.0f} {size}")
