#!/usr/bin/env python3
"""Writes the client windows' images: 8-bit BMPs and an 8-bit icon of flat colour areas,
so that pixel probes of the windows hold whatever the stretch. Run from this folder."""
import struct


def bmp8(path, width, height, palette, pixel):
    """pixel(x, y) gives a palette index, y from the top."""
    # RLE8: runs of one index per row, bottom-up; each row ends with 0 0, the image with 0 1.
    pixels = bytearray()
    for y in range(height - 1, -1, -1):
        x = 0
        while x < width:
            index = pixel(x, y)
            run = 1
            while x + run < width and run < 255 and pixel(x + run, y) == index:
                run += 1
            pixels += bytes((run, index))
            x += run
        pixels += bytes((0, 0))
    pixels += bytes((0, 1))
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    colours += bytes(4 * (256 - len(palette)))
    offset = 14 + 40 + 1024
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(pixels), 2835, 2835, 256, 0)
    head = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    with open(path, "wb") as f:
        f.write(head + info + colours + pixels)


def dib8(size, palette, pixel, opaque):
    row = (size + 3) & ~3
    mask_row = ((size + 31) // 32) * 4
    pixels = bytearray()
    mask = bytearray()
    for y in range(size - 1, -1, -1):
        pixels += bytearray(pixel(x, y) for x in range(size)) + bytes(row - size)
        bits = bytearray(mask_row)
        for x in range(size):
            if not opaque(x, y):
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    colours += bytes(4 * (256 - len(palette)))
    info = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 8, 0, len(pixels) + len(mask), 0, 0, 256, 0)
    return info + colours + pixels + mask


def ico8(path, sizes, palette, pixel, opaque):
    images = [dib8(s, palette, lambda x, y, s=s: pixel(x, y, s), lambda x, y, s=s: opaque(x, y, s)) for s in sizes]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for s, image in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 8, len(image), offset)
        offset += len(image)
    with open(path, "wb") as f:
        f.write(head + entries + b"".join(images))


PALE = (206, 224, 242)    # the windows' ground
FRAME = (40, 80, 150)     # their border and the find window's head band
PANEL = (188, 208, 232)   # the progress window's lower panel
WHITE = (255, 255, 255)
GREEN = (40, 170, 60)


def progress(x, y):
    if x < 4 or y < 4 or x >= 596 or y >= 476:
        return 1
    if 12 <= x < 588 and 222 <= y < 412:
        return 2
    return 0


def find(x, y):
    if x < 4 or y < 4 or x >= 527 or y >= 211 or y < 40:
        return 1
    return 0


def icon(x, y, s):
    k = s / 32.0
    if 8 * k <= x < 24 * k and 10 * k <= y < 22 * k:
        return 3  # the disk's label
    if 22 * k <= x < 28 * k and 22 * k <= y < 28 * k:
        return 4  # the arrow's head
    return 1


def icon_opaque(x, y, s):
    k = s / 32.0
    return 3 * k <= x < 29 * k and 3 * k <= y < 29 * k


bmp8("progress.bmp", 600, 480, [PALE, FRAME, PANEL], progress)
bmp8("find.bmp", 531, 215, [PALE, FRAME], find)
ico8("nesto.ico", [32, 16], [PALE, FRAME, PANEL, WHITE, GREEN], icon, icon_opaque)
