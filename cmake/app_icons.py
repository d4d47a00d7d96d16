#!/usr/bin/env python3
"""Draws the application's icon for the icon theme: the window's icon (the
ring in the logo's accent colour on the dark rounded tile, as
tray_icons.py draws it at 32 x 32) at the usual sizes of the hicolor theme,
and the same drawing as SVG for the scalable folder.

    app_icons.py --output DIR

writes DIR/hicolor/<N>x<N>/apps/com.quorvel.ambrel.png for each size and
DIR/hicolor/scalable/apps/com.quorvel.ambrel.svg. Every number is fixed, so
each build writes the same bytes.
"""

import argparse
import os

from tray_icons import (WINDOW_HAIRLINE, WINDOW_RING, WINDOW_SIZE, WINDOW_TILE, layered_pixels, png,
                        ring, rounded_square)

NAME = "com.quorvel.ambrel"
SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def layers(size):
    """The window icon's layers, drawn on a 32-unit grid, scaled to `size`."""
    k = size / WINDOW_SIZE
    return (
        (rounded_square(0.5 * k, size - 0.5 * k, 7.5 * k), WINDOW_HAIRLINE),
        (rounded_square(1.5 * k, size - 1.5 * k, 6.5 * k), WINDOW_TILE),
        (ring(11 * k, 7 * k, centre=size / 2), WINDOW_RING),
    )


def svg():
    def rgb(c):
        return "#%02x%02x%02x" % c
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">\n'
        f'  <rect x="0.5" y="0.5" width="31" height="31" rx="7.5" fill="{rgb(WINDOW_HAIRLINE)}"/>\n'
        f'  <rect x="1.5" y="1.5" width="29" height="29" rx="6.5" fill="{rgb(WINDOW_TILE)}"/>\n'
        f'  <circle cx="16" cy="16" r="9" fill="none" stroke="{rgb(WINDOW_RING)}" stroke-width="4"/>\n'
        "</svg>\n"
    )


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    for size in SIZES:
        data = png(layered_pixels(size, layers(size)), size)
        write(os.path.join(args.output, "hicolor", f"{size}x{size}", "apps", NAME + ".png"), data)
    write(os.path.join(args.output, "hicolor", "scalable", "apps", NAME + ".svg"), svg().encode())


if __name__ == "__main__":
    main()
