#!/usr/bin/env python3
"""Writes sample.raw: a 64x40 picture of 4-byte pixels (red, green, blue, x).

A sky with a yellow sun in the top left corner, green ground along the
bottom, and a red letter F standing on it. Every feature is asymmetric, so
an upside-down, mirrored or channel-swapped conversion is plain to see: the
sun would move, the F would turn, or the sky would go red.
"""
import struct

WIDTH, HEIGHT = 64, 40


def colour(x, y):
    if (x - 9) ** 2 + (y - 8) ** 2 <= 30:
        return (255, 220, 0)      # sun
    if y >= 33:
        return (40, 160, 40)      # ground
    in_stem = 36 <= x < 41 and 6 <= y < 33
    in_top = 36 <= x < 56 and 6 <= y < 11
    in_middle = 36 <= x < 50 and 17 <= y < 21
    if in_stem or in_top or in_middle:
        return (220, 20, 20)      # the letter F
    return (90, 150, 235 - y * 2)  # sky, darker towards the top


with open("sample.raw", "wb") as out:
    for y in range(HEIGHT):
        for x in range(WIDTH):
            r, g, b = colour(x, y)
            out.write(struct.pack("BBBB", r, g, b, 0xFF))
