#!/usr/bin/env python3
"""Draws the Quenmark logo mark and writes the launcher's PNG icons.

    launcher/icon.png       256 x 256, opaque: the launcher page's icon (the page rounds its corners)
    launcher/tray-icon.png   32 x 32,  opaque: the tray picture
    launcher/app-icon.png   256 x 256, rounded square on transparency: the desktop-file icon

The mark is a "Q": a ring with a short tail to the lower right, white on a dark zinc square.
Shapes are signed distance functions sampled on a grid of sub-pixels, so edges are smooth
without any imaging library. The output is deterministic: run it again and git sees no change.

    python3 tools/make-icon.py [output-folder]      (default: launcher/ beside tools/)
"""
import math
import os
import struct
import sys
import zlib

# Colours (sRGB): the page's own zinc palette.
BG_TOP = (0x3A, 0x3A, 0x41)
BG_BOTTOM = (0x1A, 0x1A, 0x1E)
MARK = (0xFA, 0xFA, 0xFA)


def ring_sdf(x, y, cx, cy, r, half_width):
    return abs(math.hypot(x - cx, y - cy) - r) - half_width


def capsule_sdf(x, y, ax, ay, bx, by, half_width):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - t * dx, py - t * dy) - half_width


def rounded_square_sdf(x, y, inset, radius):
    # Square [inset, 1 - inset]^2 with rounded corners.
    hx = abs(x - 0.5) - (0.5 - inset - radius)
    hy = abs(y - 0.5) - (0.5 - inset - radius)
    outside = math.hypot(max(hx, 0.0), max(hy, 0.0))
    return outside + min(max(hx, hy), 0.0) - radius


def mark_sdf(x, y, scale):
    """The "Q" in unit coordinates, drawn larger by scale (tiny sizes need a bigger mark)."""
    x = 0.5 + (x - 0.5) / scale
    y = 0.5 + (y - 0.5) / scale
    half = 0.052
    cx, cy, r = 0.5, 0.48, 0.2
    ring = ring_sdf(x, y, cx, cy, r, half)
    # The tail crosses the ring at 45 degrees, from inside the bowl to beyond it.
    c = math.cos(math.radians(45))
    tail = capsule_sdf(x, y, cx + 0.09 * c, cy + 0.09 * c, cx + 0.33 * c, cy + 0.33 * c, half)
    return min(ring, tail) * scale


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def render(size, *, opaque, scale=1.0, samples=4):
    """Returns rows of RGBA bytes."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                y = (py + (sy + 0.5) / samples) / size
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    if not opaque and rounded_square_sdf(x, y, 0.055, 0.2) > 0:
                        continue
                    colour = lerp(BG_TOP, BG_BOTTOM, y)
                    if mark_sdf(x, y, scale) <= 0:
                        colour = MARK
                    acc[0] += colour[0]
                    acc[1] += colour[1]
                    acc[2] += colour[2]
                    acc[3] += 1
            n = samples * samples
            if acc[3] == 0:
                row += bytes(4)
            else:
                # Premultiplied sum back to straight alpha.
                row += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]),
                              round(acc[2] / acc[3]), round(255 * acc[3] / n)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    # 8-bit RGBA, not interlaced; the Sub filter on every row compresses the gradient well.
    raw = bytearray()
    for row in rows:
        raw.append(1)
        for i, byte in enumerate(row):
            raw.append((byte - (row[i - 4] if i >= 4 else 0)) & 0xFF)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "launcher")
    os.makedirs(out, exist_ok=True)
    icons = [
        ("icon.png", 256, dict(opaque=True)),
        ("tray-icon.png", 32, dict(opaque=True, scale=1.25, samples=8)),
        ("app-icon.png", 256, dict(opaque=False)),
    ]
    for name, size, options in icons:
        data = png(size, render(size, **options))
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(f"{name}: {size}x{size}, {len(data)} bytes")


if __name__ == "__main__":
    main()
