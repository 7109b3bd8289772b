"""The same preparation done with Pillow, for bench/image_prep/run: data URL -> bytes ->
header check -> EXIF orientation applied once -> Display P3 to sRGB (LittleCMS, perceptual),
alpha kept -> PNG (compression 1) or JPEG quality 95 with the sRGB profile.

    reference.py FILE RUNS  prints "<median ms> <peak KB above the start> <output bytes>"
"""
import base64
import io
import sys
import time

from PIL import Image, ImageCms, ImageOps

Image.MAX_IMAGE_PIXELS = 25_000_000


def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def prepare(url, extension, srgb, srgb_bytes):
    data = base64.b64decode(url.split(",", 1)[1], validate=True)
    image = Image.open(io.BytesIO(data))
    if image.width * image.height > 25_000_000:
        raise ValueError("too many pixels")
    icc = image.info.get("icc_profile")
    image = ImageOps.exif_transpose(image)
    source = ImageCms.ImageCmsProfile(io.BytesIO(icc))
    if image.mode == "RGBA":
        alpha = image.getchannel("A")
        rgb = ImageCms.profileToProfile(image.convert("RGB"), source, srgb,
                                        renderingIntent=ImageCms.Intent.PERCEPTUAL, outputMode="RGB")
        rgb.putalpha(alpha)
        image = rgb
    else:
        image = ImageCms.profileToProfile(image.convert("RGB"), source, srgb,
                                          renderingIntent=ImageCms.Intent.PERCEPTUAL, outputMode="RGB")
    out = io.BytesIO()
    if image.mode == "RGBA" or extension != "jpg":
        image.save(out, "PNG", compress_level=1, icc_profile=srgb_bytes)
    else:
        image.save(out, "JPEG", quality=95, icc_profile=srgb_bytes)
    return out.getvalue()


def main():
    path, runs = sys.argv[1], int(sys.argv[2])
    extension = path.rsplit(".", 1)[1]
    with open(path, "rb") as f:
        url = "data:image/" + extension + ";base64," + base64.b64encode(f.read()).decode()
    srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB"))
    srgb_bytes = srgb.tobytes()
    out = prepare(url, extension, srgb, srgb_bytes)  # first-use set-up outside the figures
    start_kb = status_kb("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        out = prepare(url, extension, srgb, srgb_bytes)
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    print(f"{times[len(times) // 2]:.1f} {status_kb('VmHWM:') - start_kb} {len(out)}")


main()
