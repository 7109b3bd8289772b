"""The same preparation steps with Pillow, as a good user of Pillow writes them: `shrink IN EDGE`
(verify, decode with `draft` so the JPEG decoder itself scales down to no less than the target,
sRGB transform when tagged, EXIF transpose, Lanczos to the exact long edge, JPEG quality 94,
open the result for its size, as ours inspects the header of what it encoded itself) and
`verify IN` (verify, then a full decode). Prints seconds; the import is outside the clock."""
import math
import io
import sys
import time

from PIL import Image, ImageCms, ImageOps

Image.MAX_IMAGE_PIXELS = None


def shrink(path, edge):
    data = open(path, "rb").read()
    start = time.perf_counter()
    Image.open(io.BytesIO(data)).verify()
    img = Image.open(io.BytesIO(data))
    # The long edge does not change with the EXIF turn, so the stored size gives the target.
    ratio = edge / max(img.size)
    img.draft("RGB", (math.ceil(img.width * ratio), math.ceil(img.height * ratio)))
    img.load()
    if img.info.get("icc_profile"):
        source = ImageCms.ImageCmsProfile(io.BytesIO(img.info["icc_profile"]))
        img = ImageCms.profileToProfile(img, source, ImageCms.createProfile("sRGB"), outputMode="RGB")
    img = ImageOps.exif_transpose(img)
    ratio = edge / max(img.size)
    size = (max(1, round(img.width * ratio)), max(1, round(img.height * ratio)))
    img = img.resize(size, Image.LANCZOS)
    out = io.BytesIO()
    img.save(out, "JPEG", quality=94)
    check = Image.open(io.BytesIO(out.getvalue()))
    print(f"{time.perf_counter() - start:.4f} {check.width}x{check.height} {len(out.getvalue())}")


def verify(path):
    data = open(path, "rb").read()
    start = time.perf_counter()
    Image.open(io.BytesIO(data)).verify()
    img = Image.open(io.BytesIO(data))
    img.load()
    print(f"{time.perf_counter() - start:.4f} {img.width}x{img.height}")


if __name__ == "__main__":
    if sys.argv[1] == "shrink":
        shrink(sys.argv[2], int(sys.argv[3]))
    else:
        verify(sys.argv[2])
