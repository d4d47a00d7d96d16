#!/usr/bin/env python3
"""Draws the tray's four 44 x 44 RGBA icons and the window's 32 x 32 RGBA
icon and writes them, as PNG bytes, into the C++ source behind
src/app/program/tray_icons.hpp.

    tray_icons.py --output tray_icons.cpp [--png-dir DIR]

The mark is a ring (the product's "A" would not read at 22 points): idle is
the plain ring, syncing the ring with two gaps, alert the ring with an
exclamation mark inside, signed out a thin ring with a slash. Light grey
with a dark edge, so that it reads on light and dark panels alike.

The window's icon (task switchers, window lists) is the same ring in the
logo's accent colour on the logo's dark rounded tile (the page's --logo-*
tokens), with a lighter hairline so that the tile reads on dark panels too.

Every number is fixed and no time or randomness enters, so each build
writes the same bytes.
"""

import argparse
import math
import struct
import zlib

SIZE = 44
FILL = (236, 236, 236)
EDGE = (40, 40, 40)

WINDOW_SIZE = 32
WINDOW_TILE = (21, 23, 28)
WINDOW_HAIRLINE = (58, 62, 72)
WINDOW_RING = (224, 72, 58)


def coverage(inside, x, y, samples=4):
    """Fraction of pixel (x, y) that `inside` covers, by supersampling."""
    hits = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def ring(r_out, r_in, gaps=(), centre=SIZE / 2):
    def inside(x, y):
        dx, dy = x - centre, y - centre
        d = math.hypot(dx, dy)
        if not r_in <= d <= r_out:
            return False
        angle = math.degrees(math.atan2(dy, dx)) % 360
        return not any(lo <= angle <= hi for lo, hi in gaps)
    return inside


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def bar(x0, y0, x1, y1, half_width):
    length = math.hypot(x1 - x0, y1 - y0)

    def inside(x, y):
        t = ((x - x0) * (x1 - x0) + (y - y0) * (y1 - y0)) / (length * length)
        if not 0 <= t <= 1:
            return False
        px, py = x0 + t * (x1 - x0), y0 + t * (y1 - y0)
        return math.hypot(x - px, y - py) <= half_width
    return inside


def rounded_square(x0, x1, radius):
    """The square from (x0, x0) to (x1, x1) with corners rounded by `radius`."""
    def inside(x, y):
        if not (x0 <= x <= x1 and x0 <= y <= x1):
            return False
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, x0 + radius), x1 - radius)
        return math.hypot(x - cx, y - cy) <= radius
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def grown(shape, by):
    """The shape widened by `by` pixels (for the dark edge)."""
    offsets = [(by * math.cos(a), by * math.sin(a)) for a in [k * math.pi / 4 for k in range(8)]]
    return lambda x, y: shape(x, y) or any(shape(x + dx, y + dy) for dx, dy in offsets)


SHAPES = {
    "idle": ring(17, 11),
    "syncing": ring(17, 11, gaps=((30, 60), (210, 240))),
    "alert": union(ring(17, 12.5), rect(20, 12, 24, 25), rect(20, 28, 24, 32)),
    "signed_out": union(ring(17, 13.5), bar(10, 34, 34, 10, 2)),
}


WINDOW_LAYERS = (
    (rounded_square(0.5, WINDOW_SIZE - 0.5, 7.5), WINDOW_HAIRLINE),
    (rounded_square(1.5, WINDOW_SIZE - 1.5, 6.5), WINDOW_TILE),
    (ring(11, 7, centre=WINDOW_SIZE / 2), WINDOW_RING),
)


def pixels(shape):
    edge = grown(shape, 1.5)
    rows = []
    for y in range(SIZE):
        row = bytearray([0])  # filter type: none
        for x in range(SIZE):
            fill = coverage(shape, x, y)
            outline = coverage(edge, x, y)
            alpha = max(fill, outline)
            if alpha == 0:
                row += bytes(4)
                continue
            mix = fill / alpha
            colour = [round(f * mix + e * (1 - mix)) for f, e in zip(FILL, EDGE)]
            row += bytes(colour + [round(alpha * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def layered_pixels(size, layers):
    """Each (shape, colour) layer painted over the ones before it."""
    rows = []
    for y in range(size):
        row = bytearray([0])  # filter type: none
        for x in range(size):
            alpha, premultiplied = 0.0, [0.0, 0.0, 0.0]
            for shape, colour in layers:
                a = coverage(shape, x, y)
                premultiplied = [c * a + p * (1 - a) for c, p in zip(colour, premultiplied)]
                alpha = a + alpha * (1 - a)
            if alpha == 0:
                row += bytes(4)
                continue
            row += bytes([round(p / alpha) for p in premultiplied] + [round(alpha * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw, size=SIZE):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output", required=True)
    parser.add_argument("--png-dir")
    args = parser.parse_args()
    lines = ['#include "app/program/tray_icons.hpp"', "", "namespace ambrel::main {", ""]
    images = [(name, png(pixels(shape))) for name, shape in SHAPES.items()]
    images.append(("window", png(layered_pixels(WINDOW_SIZE, WINDOW_LAYERS), WINDOW_SIZE)))
    for name, data in images:
        if args.png_dir:
            with open(f"{args.png_dir}/{name}.png", "wb") as f:
                f.write(data)
        escaped = "".join(f"\\{b:03o}" for b in data)
        lines.append(f'static constexpr char k_{name}[] = "{escaped}";')
    lines.append("")
    lines.append("std::string_view tray_icon_png(TrayIcon icon) {")
    lines.append("    switch (icon) {")
    for name, enum in (("signed_out", "SignedOut"), ("syncing", "Syncing"), ("alert", "Alert"), ("idle", "Idle")):
        lines.append(f"        case TrayIcon::{enum}: return {{k_{name}, sizeof k_{name} - 1}};")
    lines.append("    }")
    lines.append("    return {k_idle, sizeof k_idle - 1};")
    lines.append("}")
    lines.append("")
    lines.append("std::string_view window_icon_png() { return {k_window, sizeof k_window - 1}; }")
    lines.append("")
    lines.append("}  // namespace ambrel::main")
    with open(args.output, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
