#!/usr/bin/env python3
"""Draws the console's four splash images as XPM text (data/splash/splashN.xpm).

The images are our own: a dark field with the product mark and a state banner. They are
committed as generated; run this again only to change them.
"""
import os

W, H = 400, 240
PALETTE = [
    (".", "#1B2430"),  # field
    ("+", "#2E3D52"),  # frame
    ("@", "#D9E2EC"),  # mark
    ("#", "#4F9DDE"),  # accent
    ("$", "#F2A541"),  # warm accent
]
STATES = ["", "powered off", "suspended", "connecting"]

# 5x7 glyphs for the few letters the banners need.
GLYPHS = {
    "h": ["1....", "1....", "1.11.", "11..1", "1...1", "1...1", "1...1"],
    "a": [".....", ".....", ".111.", "....1", ".1111", "1...1", ".1111"],
    "l": [".11..", "..1..", "..1..", "..1..", "..1..", "..1..", ".111."],
    "v": [".....", ".....", "1...1", "1...1", "1...1", ".1.1.", "..1.."],
    "e": [".....", ".....", ".111.", "1...1", "11111", "1....", ".111."],
    "x": [".....", ".....", "1...1", ".1.1.", "..1..", ".1.1.", "1...1"],
    "p": [".....", ".....", "1111.", "1...1", "1111.", "1....", "1...."],
    "o": [".....", ".....", ".111.", "1...1", "1...1", "1...1", ".111."],
    "w": [".....", ".....", "1...1", "1...1", "1.1.1", "1.1.1", ".1.1."],
    "r": [".....", ".....", "1.11.", "11..1", "1....", "1....", "1...."],
    "d": ["....1", "....1", ".11.1", "1..11", "1...1", "1...1", ".1111"],
    "f": ["..11.", ".1..1", ".1...", "111..", ".1...", ".1...", ".1..."],
    "s": [".....", ".....", ".1111", "1....", ".111.", "....1", "1111."],
    "u": [".....", ".....", "1...1", "1...1", "1...1", "1..11", ".11.1"],
    "n": [".....", ".....", "1.11.", "11..1", "1...1", "1...1", "1...1"],
    "c": [".....", ".....", ".111.", "1....", "1....", "1...1", ".111."],
    "t": [".1...", ".1...", "111..", ".1...", ".1...", ".1..1", "..11."],
    "i": ["..1..", ".....", ".11..", "..1..", "..1..", "..1..", ".111."],
    "g": [".....", ".....", ".1111", "1...1", ".1111", "....1", ".111."],
    " ": ["....."] * 7,
}


def draw_text(img, text, x0, y0, scale, colour):
    for i, ch in enumerate(text):
        glyph = GLYPHS[ch]
        for gy, row in enumerate(glyph):
            for gx, bit in enumerate(row):
                if bit != "1":
                    continue
                for dy in range(scale):
                    for dx in range(scale):
                        x = x0 + (i * 6 + gx) * scale + dx
                        y = y0 + gy * scale + dy
                        if 0 <= x < W and 0 <= y < H:
                            img[y][x] = colour


def make(state):
    img = [["." for _ in range(W)] for _ in range(H)]
    for x in range(W):
        for y in (0, 1, H - 2, H - 1):
            img[y][x] = "+"
    for y in range(H):
        for x in (0, 1, W - 2, W - 1):
            img[y][x] = "+"
    for y in range(60, 66):
        for x in range(40, W - 40):
            img[y][x] = "#"
    draw_text(img, "halvex", 40 + (W - 80 - 6 * 6 * 8) // 2, 90, 8, "@")
    if state:
        scale = 3
        width = len(state) * 6 * scale
        draw_text(img, state, (W - width) // 2, 180, scale, "$")
    lines = ['/* XPM */', 'static char *splash[] = {', f'"{W} {H} {len(PALETTE)} 1",']
    lines += [f'"{c} c {rgb}",' for c, rgb in PALETTE]
    lines += [f'"{"".join(row)}",' for row in img]
    lines[-1] = lines[-1].rstrip(",")
    lines.append("};")
    return "\n".join(lines) + "\n"


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "splash")
    for n, state in enumerate(STATES, start=1):
        with open(os.path.join(out, f"splash{n}.xpm"), "w") as f:
            f.write(make(state))


if __name__ == "__main__":
    main()
