#!/usr/bin/env python3
# Draws the console's toolbar bitmaps (32 x 32, 8-bit palette, white the transparent
# colour) and its program icon (32 x 32 and 16 x 16, 8-bit with a mask). Run once; the
# files it writes are kept in the tree:  python3 MakeImages.py OUTDIR
import math
import struct
import sys

WHITE = (255, 255, 255)


def palette_of(colours):
    pal = [WHITE] + [c for c in colours if c != WHITE]
    return pal + [(0, 0, 0)] * (256 - len(pal))


def draw(size, shapes):
    """shapes: list of (colour, inside(x, y) -> bool), painted in order over white."""
    px = [[WHITE] * size for _ in range(size)]
    for colour, inside in shapes:
        for y in range(size):
            for x in range(size):
                if inside(x + 0.5, y + 0.5):
                    px[y][x] = colour
    return px


def indexed(px):
    colours = []
    for row in px:
        for c in row:
            if c not in colours:
                colours.append(c)
    pal = palette_of(colours)
    return pal, [[pal.index(c) for c in row] for row in px]


def dib(px, with_mask):
    size = len(px)
    pal, idx = indexed(px)
    height = size * 2 if with_mask else size
    header = struct.pack('<IiiHHIIiiII', 40, size, height, 1, 8, 0, 0, 0, 0, 256, 0)
    colours = b''.join(struct.pack('<BBBB', b, g, r, 0) for (r, g, b) in pal)
    stride = (size + 3) & ~3
    rows = b''.join(bytes(idx[y]) + b'\0' * (stride - size) for y in reversed(range(size)))
    data = header + colours + rows
    if with_mask:
        mstride = ((size + 31) // 32) * 4
        for y in reversed(range(size)):
            bits = bytearray(mstride)
            for x in range(size):
                if px[y][x] == WHITE:
                    bits[x // 8] |= 0x80 >> (x % 8)
            data += bytes(bits)
    return data


def bmp(px):
    body = dib(px, False)
    offset = 14 + 40 + 256 * 4
    return b'BM' + struct.pack('<IHHI', 14 + len(body), 0, 0, offset) + body


def ico(images):
    entries, blobs = b'', b''
    offset = 6 + 16 * len(images)
    for px in images:
        body = dib(px, True)
        size = len(px)
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 8, len(body), offset)
        blobs += body
        offset += len(body)
    return struct.pack('<HHH', 0, 1, len(images)) + entries + blobs


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r1, r2):
    return lambda x, y: r1 * r1 <= (x - cx) ** 2 + (y - cy) ** 2 <= r2 * r2


def rect(l, t, r, b):
    return lambda x, y: l <= x <= r and t <= y <= b


def gear(cx, cy, body, tooth, teeth):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        a = math.atan2(y - cy, x - cx)
        on_tooth = math.cos(a * teeth) > 0.3
        return d <= body or (on_tooth and d <= tooth)
    return inside


def triangle(a, b, c):
    def side(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])
    def inside(x, y):
        p = (x, y)
        d1, d2, d3 = side(p, a, b), side(p, b, c), side(p, c, a)
        neg = d1 < 0 or d2 < 0 or d3 < 0
        pos = d1 > 0 or d2 > 0 or d3 > 0
        return not (neg and pos)
    return inside


def hand(cx, cy, angle, length, width):
    def inside(x, y):
        dx, dy = x - cx, y - cy
        ux, uy = math.cos(angle), math.sin(angle)
        along = dx * ux + dy * uy
        across = abs(-dx * uy + dy * ux)
        return 0 <= along <= length and across <= width
    return inside


def config(main, dark):
    return draw(32, [(main, gear(16, 16, 10, 14, 8)), (WHITE, circle(16, 16, 5)), (dark, ring(16, 16, 5, 6.5))])


def control(main, dark):
    return draw(32, [(main, circle(16, 16, 14)), (dark, ring(16, 16, 12.5, 14)),
                     (WHITE, triangle((12, 9), (12, 23), (24, 16)))])


def history(main, dark):
    return draw(32, [(dark, circle(16, 16, 14)), (WHITE, circle(16, 16, 11.5)),
                     (main, hand(16, 16, -math.pi / 2, 9, 1.3)), (main, hand(16, 16, 0.0, 7, 1.3)),
                     (dark, circle(16, 16, 2))])


def icon(size):
    s = size / 32
    return draw(size, [(( 32, 96, 176), circle(16 * s, 16 * s, 15 * s)), (WHITE, circle(16 * s, 16 * s, 6 * s)),
                       ((32, 96, 176), circle(16 * s, 16 * s, 2 * s)),
                       ((240, 160, 32), triangle((22 * s, 2 * s), (30 * s, 10 * s), (22 * s, 10 * s)))])


def main():
    out = sys.argv[1]
    blue, navy = (40, 110, 190), (20, 60, 120)
    orange, brown = (240, 140, 30), (150, 80, 10)
    files = {
        'config_hot.bmp': config(orange, brown), 'config.bmp': config(blue, navy),
        'control_hot.bmp': control(orange, brown), 'control.bmp': control(blue, navy),
        'history.bmp': history(blue, navy), 'history_hot.bmp': history(orange, brown),
    }
    for name, px in files.items():
        open(f'{out}/{name}', 'wb').write(bmp(px))
    open(f'{out}/omra.ico', 'wb').write(ico([icon(32), icon(16)]))


main()
