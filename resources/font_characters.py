#!/usr/bin/env python3
"""Writes the characters the embedded font keeps, as UTF-8 text.

Usage: font_characters.py <output> <file>...

Latin (Basic Latin, Latin-1), general and CJK punctuation, full-width forms,
all of GB 2312 (its 6 763 Hanzi and symbols: questionnaires and free texts
use them) and every character of the given files (the skin, the program's
own texts). Sorted, so that the same inputs give the same subset.
"""
import sys

RANGES = [(0x20, 0x7E), (0xA0, 0xFF), (0x2000, 0x206F), (0x3000, 0x303F), (0xFF00, 0xFFEF)]


def gb2312():
    for row in range(0xA1, 0xF8):
        for cell in range(0xA1, 0xFF):
            try:
                yield bytes([row, cell]).decode("gb2312")
            except UnicodeDecodeError:
                pass  # the code points GB 2312 leaves empty


def main(output, files):
    chars = {chr(c) for first, last in RANGES for c in range(first, last + 1)}
    chars.update(gb2312())
    for name in files:
        with open(name, encoding="utf-8") as f:
            chars.update(c for c in f.read() if c >= " ")
    with open(output, "w", encoding="utf-8") as f:
        f.write("".join(sorted(chars)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
