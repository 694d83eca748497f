#!/usr/bin/env python3
"""Draw kovi's program icon and write it as res/dialogs/kovi.ico.

The emblem is a dark red rounded square carrying a white "K" with a small
amber gear in the mouth of the letter.  Every image is drawn from signed
distance functions, so the edges are anti-aliased at any size without a
graphics library; the small sizes snap the stem of the K to whole pixels
and drop the gear's teeth so that they stay crisp instead of blurred.

The 16, 24, 32 and 48 pixel images are stored as 32-bit DIBs with an AND
mask, which every version of Windows reads; the 256 pixel image is stored
as PNG, as Windows itself does, to keep the file small.

Both this script and its output are kept in the repository, so building
kovi does not need Python.  Run it again after changing the drawing:

    python3 tools/make_icon.py [output.ico]
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
PNG_FROM = 256  # images this large or larger are stored as PNG

BACKGROUND_TOP = (176, 30, 34)
BACKGROUND_BOTTOM = (104, 12, 18)
BORDER = (64, 6, 10)
LETTER = (255, 255, 255)
GEAR = (247, 186, 66)
SHADOW = (40, 0, 4)


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def rounded_box(px, py, cx, cy, hx, hy, r):
    """Distance to a box centred on (cx, cy) with half extents hx, hy and
    corners rounded by r."""
    qx = abs(px - cx) - hx + r
    qy = abs(py - cy) - hy + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def thick_line(px, py, ax, ay, bx, by, half):
    """Distance to an infinite band of half width `half` along a-b."""
    dx, dy = bx - ax, by - ay
    length = math.hypot(dx, dy)
    return abs((px - ax) * dy - (py - ay) * dx) / length - half


class Design:
    """Geometry of the emblem for one image size, in units of the image
    (0..1, y downwards)."""

    def __init__(self, size):
        self.size = size
        px = 1.0 / size
        small = size <= 48

        def snap(v):
            return round(v * size) / size if small else v

        margin = round(size / 32) * px
        self.half = 0.5 - margin
        self.corner = 0.19
        self.border = max(px, 1.0 / 96) if size >= 24 else 0.0

        # The K: a stem and two arms.  The stem gets at least two whole
        # pixels so that the letter still reads at 16 pixels.
        self.stem_left = snap(0.20)
        stem = max(snap(0.145), 2 * px)
        self.stem_right = self.stem_left + stem
        self.top = snap(0.20)
        self.bottom = snap(0.80)
        self.arm_half = max(0.5 * stem * 0.9, 0.9 * px)
        # Both arms spring from one point on the stem's centre line, which
        # leaves a wide open mouth on the right for the gear.
        self.joint = (self.stem_left + 0.5 * stem, snap(0.50))
        self.upper_end = (0.71, self.top)
        self.lower_end = (0.72, self.bottom)

        # The gear sits in the open mouth of the K.
        self.gear_c = (0.77, 0.50)
        self.gear_root = 0.085
        self.gear_tip = 0.125
        self.gear_teeth = 8 if size >= 32 else 0
        self.gear_hole = 0.040 if size >= 24 else 0.0
        if self.gear_teeth == 0:
            # Without teeth a plain disc of the gear's overall size.
            self.gear_root = 0.105

        self.shadow = 0.018 if size >= 48 else 0.0

    def background(self, x, y):
        return rounded_box(x, y, 0.5, 0.5, self.half, self.half, self.corner)

    def letter(self, x, y):
        stem = rounded_box(x, y,
                           0.5 * (self.stem_left + self.stem_right),
                           0.5 * (self.top + self.bottom),
                           0.5 * (self.stem_right - self.stem_left),
                           0.5 * (self.bottom - self.top), 0.0)
        band = max(self.top - y, y - self.bottom)
        # Cutting the arms at the stem's centre line hides their butt ends
        # inside the stem.
        inside = 0.5 * (self.stem_left + self.stem_right) - x
        jx, jy = self.joint
        upper = max(thick_line(x, y, jx, jy, self.upper_end[0], self.upper_end[1],
                               self.arm_half), band, inside, y - jy)
        lower = max(thick_line(x, y, jx, jy, self.lower_end[0], self.lower_end[1],
                               self.arm_half), band, inside, jy - y)
        return min(stem, upper, lower)

    def gear(self, x, y):
        dx, dy = x - self.gear_c[0], y - self.gear_c[1]
        r = math.hypot(dx, dy)
        d = r - self.gear_root
        if self.gear_teeth:
            sector = 2.0 * math.pi / self.gear_teeth
            a = math.atan2(dy, dx) + sector / 4.0
            a = (a + sector / 2.0) % sector - sector / 2.0
            tx, ty = r * math.cos(a), r * math.sin(a)
            mid = 0.5 * (self.gear_root + self.gear_tip) - 0.01
            tooth = rounded_box(tx, ty, mid, 0.0,
                                0.5 * (self.gear_tip - self.gear_root) + 0.01,
                                0.026, 0.008)
            d = min(d, tooth)
        if self.gear_hole:
            d = max(d, self.gear_hole - r)
        return d


def render(size):
    """Return the image as rows of (r, g, b, a) tuples, top row first."""
    design = Design(size)
    feather = 1.0  # width of the anti-aliased edge, in pixels
    rows = []
    for j in range(size):
        row = []
        for i in range(size):
            x = (i + 0.5) / size
            y = (j + 0.5) / size
            d_bg = design.background(x, y) * size
            alpha = clamp01(0.5 - d_bg / feather)
            if alpha == 0.0:
                row.append((0, 0, 0, 0))
                continue
            colour = mix(BACKGROUND_TOP, BACKGROUND_BOTTOM, clamp01((y - 0.1) / 0.8))
            if design.shadow:
                sx, sy = x - design.shadow * 0.5, y - design.shadow
                d_sh = min(design.letter(sx, sy), design.gear(sx, sy)) * size
                soft = max(2.0, size / 48)
                colour = mix(colour, SHADOW, 0.35 * clamp01(0.5 - d_sh / soft))
            border = design.border * size
            colour = mix(colour, BORDER, clamp01(0.5 - (-d_bg - border) / feather))
            colour = mix(colour, LETTER,
                         clamp01(0.5 - design.letter(x, y) * size / feather))
            colour = mix(colour, GEAR,
                         clamp01(0.5 - design.gear(x, y) * size / feather))
            row.append(tuple(int(round(c)) for c in colour) + (int(round(alpha * 255)),))
        rows.append(row)
    return rows


def dib_image(rows):
    """BITMAPINFOHEADER, bottom-up BGRA pixels and the AND mask."""
    size = len(rows)
    xor = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for i, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[i // 8] |= 0x80 >> (i % 8)
        mask += line
    # The height counts the XOR and the AND bitmaps together.
    header = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, 32, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    return bytes(header + xor + mask)


def png_chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)


def png_image(rows):
    size = len(rows)
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter type None
        for pixel in row:
            raw += bytes(pixel)
    return (b'\x89PNG\r\n\x1a\n'
            + png_chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0))
            + png_chunk(b'IDAT', zlib.compress(bytes(raw), 9))
            + png_chunk(b'IEND', b''))


def build_icon(sizes=SIZES):
    images = []
    for size in sizes:
        rows = render(size)
        images.append((size, png_image(rows) if size >= PNG_FROM else dib_image(rows)))
    header = struct.pack('<HHH', 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b''
    for size, data in images:
        # A width or height of 256 is written as 0.
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32,
                               len(data), offset)
        offset += len(data)
    return header + entries + b''.join(data for _, data in images)


def main(argv):
    if len(argv) > 2:
        sys.stderr.write('usage: make_icon.py [output.ico]\n')
        return 2
    if len(argv) == 2:
        target = argv[1]
    else:
        here = os.path.dirname(os.path.abspath(__file__))
        target = os.path.join(here, os.pardir, 'res', 'dialogs', 'kovi.ico')
    data = build_icon()
    # Write beside the target and rename, so a failed run never leaves a
    # truncated icon for the build to pick up.
    temporary = target + '.tmp'
    with open(temporary, 'wb') as f:
        f.write(data)
    os.replace(temporary, target)
    print('wrote %s (%d bytes)' % (os.path.normpath(target), len(data)))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
