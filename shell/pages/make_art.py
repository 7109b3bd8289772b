#!/usr/bin/python3
"""Draws the shell's own artwork: icon.png (512x512) and splash.png (1348x935, transparent
surround). Run once by hand after changing the design; the PNGs are kept in the tree."""
import math
from pathlib import Path
from PIL import Image, ImageDraw, ImageFilter

HERE = Path(__file__).resolve().parent
ACCENT = (116, 255, 82)


def rounded_mask(size, box, radius):
    mask = Image.new('L', size, 0)
    ImageDraw.Draw(mask).rounded_rectangle(box, radius=radius, fill=255)
    return mask


def vertical_gradient(size, top, bottom):
    w, h = size
    img = Image.new('RGBA', size)
    px = img.load()
    for y in range(h):
        t = y / max(1, h - 1)
        c = tuple(int(top[i] + (bottom[i] - top[i]) * t) for i in range(3)) + (255,)
        for x in range(w):
            px[x, y] = c
    return img


def feather(draw, cx, cy, scale, colour):
    # The mark: a feather of three sweeping vanes around a quill.
    for k, width in ((0, 0.9), (1, 0.7), (2, 0.5)):
        pts = []
        for i in range(40):
            t = i / 39
            ang = -2.3 + 1.7 * t
            r = scale * (0.35 + 0.25 * k) * (1 - 0.3 * t)
            pts.append((cx + math.cos(ang) * r * width + k * scale * 0.05, cy + math.sin(ang) * r))
        draw.line(pts, fill=colour, width=max(2, int(scale * 0.07)), joint='curve')
    draw.line([(cx - scale * 0.25, cy + scale * 0.45), (cx + scale * 0.2, cy - scale * 0.4)],
              fill=colour, width=max(2, int(scale * 0.05)))


def icon():
    size = (512, 512)
    base = vertical_gradient(size, (28, 28, 34), (10, 10, 12))
    glow = Image.new('RGBA', size, (0, 0, 0, 0))
    ImageDraw.Draw(glow).ellipse((96, 96, 416, 416), fill=ACCENT + (70,))
    glow = glow.filter(ImageFilter.GaussianBlur(60))
    base.alpha_composite(glow)
    feather(ImageDraw.Draw(base), 270, 250, 260, ACCENT + (255,))
    out = Image.new('RGBA', size, (0, 0, 0, 0))
    out.paste(base, (0, 0), rounded_mask(size, (8, 8, 503, 503), 110))
    out.save(HERE / 'icon.png', optimize=True)


def splash():
    size = (1348, 935)
    card = (60, 60, 1288, 875)
    base = vertical_gradient(size, (24, 24, 30), (9, 9, 11))
    layer = Image.new('RGBA', size, (0, 0, 0, 0))
    d = ImageDraw.Draw(layer)
    d.ellipse((700, 80, 1250, 520), fill=ACCENT + (60,))
    d.ellipse((820, 380, 1300, 800), fill=(82, 160, 255, 50))
    d.ellipse((150, 120, 600, 420), fill=(190, 90, 255, 36))
    base.alpha_composite(layer.filter(ImageFilter.GaussianBlur(90)))
    feather(ImageDraw.Draw(base), 980, 420, 360, ACCENT + (230,))
    out = Image.new('RGBA', size, (0, 0, 0, 0))
    out.paste(base, (0, 0), rounded_mask(size, card, 28))
    out.save(HERE / 'splash.png', optimize=True)


if __name__ == '__main__':
    icon()
    splash()
