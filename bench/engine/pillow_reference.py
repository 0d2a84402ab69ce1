#!/usr/bin/env python3
"""Pillow side of the image-conversion benchmark, and the corpus it runs on.

  pillow_reference.py corpus DIR          writes the fixed corpus into DIR
  pillow_reference.py time DIR ROUNDS     converts every file ROUNDS times, prints the
                                          fastest time of each as JSON
  pillow_reference.py peak FILE           heap peak of one conversion, prints JSON
                                          (needs the allocation meter in LD_PRELOAD)

The conversion is the agent's: decode fully (first frame of an animation),
make it RGB dropping any alpha channel, save as JPEG quality 92 beside the
input with the extension replaced by .jpg, delete the input.
"""
import json
import os
import shutil
import sys
import time

from PIL import Image, ImageDraw, ImageFilter, ImageFont

# What notes carry: camera photos as JPEG up to 12 megapixels, designed
# graphics and cut-outs as PNG with alpha, web images as WebP, short GIFs.
# name, kind, width, height.
CORPUS = [
    ("photo_0.5mp.jpg", "jpeg", 816, 612),
    ("photo_3mp.jpg", "jpeg", 2000, 1500),
    ("photo_12mp.jpg", "jpeg", 4000, 3000),
    ("sticker_0.5mp.png", "graphic", 816, 612),
    ("poster_2mp.png", "graphic", 1200, 1600),
    ("cutout_3mp.png", "cutout", 2000, 1500),
    ("photo_0.5mp.webp", "webp", 816, 612),
    ("photo_3mp.webp", "webp", 2000, 1500),
    ("anim_0.5mp.gif", "gif", 816, 612),
    ("anim_1mp.gif", "gif", 1200, 900),
]


def photo(width, height, seed):
    """Smooth shapes with grain: compresses like a photograph, not like noise."""
    noise = [Image.effect_noise((width, height), 40 + 10 * k) for k in range(3)]
    grad = Image.linear_gradient("L").resize((width, height))
    radial = Image.radial_gradient("L").resize((width, height))
    r = Image.blend(grad, noise[0], 0.35)
    g = Image.blend(radial, noise[1], 0.35)
    b = Image.blend(grad.transpose(Image.Transpose.ROTATE_180), noise[2], 0.35).rotate(seed)
    return Image.merge("RGB", (r, g, b)).filter(ImageFilter.GaussianBlur(0.8))


def graphic(width, height, seed):
    """Flat colour, gradients, text and soft shadows on a transparent ground."""
    image = Image.new("RGBA", (width, height), (0, 0, 0, 0))
    shadow = Image.new("L", (width, height), 0)
    draw = ImageDraw.Draw(image)
    shade = ImageDraw.Draw(shadow)
    step = max(width, height) // 8
    for k in range(12):
        x = (k * 97 + seed * 31) % (width - step)
        y = (k * 53 + seed * 17) % (height - step)
        box = (x, y, x + step + k * 7, y + step // 2 + k * 5)
        shade.rounded_rectangle([c + 12 for c in box], radius=24, fill=120)
        colour = ((40 * k) % 256, (90 + 30 * k) % 256, (200 - 15 * k) % 256, 255)
        draw.rounded_rectangle(box, radius=24, fill=colour)
        draw.ellipse((x + 10, y + 10, x + 60, y + 60), fill=(255, 255, 255, 200))
    font = ImageFont.load_default()
    for line in range(0, height, 18):
        draw.text((20, line), "Pelivo note %d: spring outfits, one week" % line, fill=(20, 20, 20, 255), font=font)
    shadow = shadow.filter(ImageFilter.GaussianBlur(10))
    ground = Image.new("RGBA", (width, height), (0, 0, 0, 0))
    ground.putalpha(shadow)
    return Image.alpha_composite(ground, image)


def make_corpus(folder):
    os.makedirs(folder, exist_ok=True)
    for index, (name, kind, width, height) in enumerate(CORPUS):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            continue
        if kind == "jpeg":
            photo(width, height, index).save(path, "JPEG", quality=90)
        elif kind == "graphic":
            graphic(width, height, index).save(path, "PNG")
        elif kind == "cutout":
            image = photo(width, height, index)
            image.putalpha(Image.radial_gradient("L").resize((width, height)).point(lambda v: 255 - v))
            image.save(path, "PNG")
        elif kind == "webp":
            photo(width, height, index).save(path, "WEBP", quality=80)
        elif kind == "gif":
            image = photo(width, height, index)
            frames = [image.rotate(5 * k).quantize(256) for k in range(3)]
            frames[0].save(path, "GIF", save_all=True, append_images=frames[1:], duration=100, loop=0)


def convert(path):
    """The agent's conversion, as a Pillow program would write it."""
    with Image.open(path) as image:
        image.seek(0)
        image.load()
        if image.mode != "RGB":
            image = image.convert("RGB")
        out = os.path.splitext(path)[0] + ".jpg"
        image.save(out, "JPEG", quality=92)
    if out != path:
        os.remove(path)
    return out


def time_corpus(folder, rounds):
    work = os.path.join(folder, "pillow_work")
    os.makedirs(work, exist_ok=True)
    results = []
    for name, _, width, height in CORPUS:
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        best = float("inf")
        for _ in range(rounds):
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(data)
            start = time.perf_counter()
            out = convert(path)
            best = min(best, time.perf_counter() - start)
            os.remove(out)
        results.append({"name": name, "pixels": width * height, "seconds": best})
    shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(results))


def peak(path):
    import ctypes

    meter = ctypes.CDLL(None)
    meter.pelivo_meter_peak.restype = ctypes.c_longlong
    folder = os.path.dirname(os.path.abspath(path))
    # Load the codecs first so that only the conversion itself is measured.
    warm = os.path.join(folder, "pillow_warm.png")
    Image.new("RGBA", (8, 8)).save(warm)
    os.remove(convert(warm))
    source = os.path.join(folder, "pillow_peak_" + os.path.basename(path))
    shutil.copyfile(path, source)
    meter.pelivo_meter_reset()
    out = convert(source)
    peak_bytes = meter.pelivo_meter_peak()
    os.remove(out)
    print(json.dumps({"peak_bytes": peak_bytes}))


def main(argv):
    if len(argv) >= 2 and argv[0] == "corpus":
        make_corpus(argv[1])
    elif len(argv) >= 3 and argv[0] == "time":
        time_corpus(argv[1], int(argv[2]))
    elif len(argv) >= 2 and argv[0] == "peak":
        peak(argv[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
