#!/usr/bin/env python3
"""Draws the frames of the typing animation as PPM pictures.

A speech bubble on the button-face grey of the input strip, with three dots
that light up one after another, as a chat client shows that someone types.
Standard library only, so the frames can be made anywhere.
"""
import math
import sys

WIDTH, HEIGHT = 29, 33
FRAMES = 8
FACE = (192, 192, 192)
BUBBLE = (255, 255, 255)
OUTLINE = (0, 0, 128)
DIM = (170, 180, 205)
LIT = (0, 96, 200)


def inside_bubble(x, y):
    # A rounded rectangle with a small tail at the bottom left.
    left, top, right, bottom, radius = 2, 5, 26, 22, 5
    if left + radius <= x <= right - radius and top <= y <= bottom:
        return True
    if left <= x <= right and top + radius <= y <= bottom - radius:
        return True
    for cx, cy in ((left + radius, top + radius), (right - radius, top + radius),
                   (left + radius, bottom - radius), (right - radius, bottom - radius)):
        if (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2:
            return True
    # Tail: a triangle under the left part.
    return 22 < y <= 28 and 6 <= x <= 6 + (28 - y)


def frame(index):
    pixels = []
    for y in range(HEIGHT):
        for x in range(WIDTH):
            colour = FACE
            if inside_bubble(x, y):
                edge = any(not inside_bubble(x + dx, y + dy)
                           for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)))
                colour = OUTLINE if edge else BUBBLE
                for dot in range(3):
                    cx, cy = 8 + dot * 6.5, 13.5
                    if (x - cx) ** 2 + (y - cy) ** 2 <= 5.0:
                        # Each dot glows for a quarter of the loop, in turn.
                        phase = (index - dot * 2) % FRAMES
                        glow = max(0.0, math.cos(phase / FRAMES * 2 * math.pi)) ** 2
                        colour = tuple(round(d + (l - d) * glow) for d, l in zip(DIM, LIT))
            pixels.append(bytes(colour))
    return b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT) + b"".join(pixels)


def main(folder):
    for i in range(FRAMES):
        with open(f"{folder}/frame{i:02d}.ppm", "wb") as out:
            out.write(frame(i))


if __name__ == "__main__":
    main(sys.argv[1])
