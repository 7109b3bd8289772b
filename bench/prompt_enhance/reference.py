"""The same image preparation done with Pillow, for bench/prompt_enhance/run: data URL -> bytes
-> header check -> EXIF orientation applied -> embedded profile to sRGB (LittleCMS) -> RGB on
white -> fit within 1024 x 1024 (never enlarged) -> JPEG quality 88.

    reference.py FILE RUNS  prints "<median ms> <peak KB above the start> <output bytes>"
"""
import base64
import io
import sys
import time

from PIL import Image, ImageCms, ImageOps

Image.MAX_IMAGE_PIXELS = 20_000_000


def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def prepare(url, srgb):
    data = base64.b64decode(url.split(",", 1)[1], validate=True)
    image = Image.open(io.BytesIO(data))
    if image.width * image.height > 20_000_000:
        raise ValueError("too many pixels")
    icc = image.info.get("icc_profile")
    image = ImageOps.exif_transpose(image)
    if image.mode in ("RGBA", "LA", "P"):
        image = image.convert("RGBA")
        background = Image.new("RGB", image.size, (255, 255, 255))
        background.paste(image, mask=image.getchannel("A"))
        image = background
    else:
        image = image.convert("RGB")
    if icc:
        source = ImageCms.ImageCmsProfile(io.BytesIO(icc))
        image = ImageCms.profileToProfile(image, source, srgb, renderingIntent=ImageCms.Intent.PERCEPTUAL,
                                          outputMode="RGB")
    image.thumbnail((1024, 1024), Image.LANCZOS)
    out = io.BytesIO()
    image.save(out, "JPEG", quality=88)
    return out.getvalue()


def main():
    path, runs = sys.argv[1], int(sys.argv[2])
    extension = path.rsplit(".", 1)[1]
    with open(path, "rb") as f:
        url = "data:image/" + extension + ";base64," + base64.b64encode(f.read()).decode()
    srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB"))
    out = prepare(url, srgb)  # first-use set-up outside the figures
    start_kb = status_kb("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        out = prepare(url, srgb)
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    print(f"{times[len(times) // 2]:.1f} {status_kb('VmHWM:') - start_kb} {len(out)}")


main()
