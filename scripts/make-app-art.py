#!/usr/bin/env python3
"""Draws the program's banner (482 x 101, 24-bit BMP) and icon (32 and 16
pixels, 32-bit ICO) into app/res. Only the standard library is used; run it
again after changing a colour or a shape and commit the two files."""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'app', 'res')

NAVY = (11, 37, 69)
TEAL = (27, 153, 139)
GREEN = (46, 204, 113)
WHITE = (245, 248, 250)
RED = (214, 69, 65)

# A 5 x 7 pixel font for the letters of the banner.
FONT = {
    'T': ['11111', '00100', '00100', '00100', '00100', '00100', '00100'],
    'A': ['01110', '10001', '10001', '11111', '10001', '10001', '10001'],
    'R': ['11110', '10001', '10001', '11110', '10100', '10010', '10001'],
    'N': ['10001', '11001', '10101', '10011', '10001', '10001', '10001'],
    'K': ['10001', '10010', '10100', '11000', '10100', '10010', '10001'],
    'I': ['11111', '00100', '00100', '00100', '00100', '00100', '11111'],
    'L': ['10000', '10000', '10000', '10000', '10000', '10000', '11111'],
    'E': ['11111', '10000', '10000', '11110', '10000', '10000', '11111'],
    ' ': ['00000'] * 7,
}


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def inside_shield(x, y, cx, top, w, h):
    """A shield: a rectangle whose lower part narrows to a point."""
    dx = abs(x - cx)
    rel = (y - top) / h
    if rel < 0 or rel > 1:
        return False
    if rel < 0.45:
        return dx <= w / 2
    return dx <= (w / 2) * (1 - (rel - 0.45) / 0.55) ** 0.8


def near_segment(x, y, x1, y1, x2, y2, r):
    vx, vy = x2 - x1, y2 - y1
    t = max(0.0, min(1.0, ((x - x1) * vx + (y - y1) * vy) / (vx * vx + vy * vy)))
    px, py = x1 + t * vx, y1 + t * vy
    return (x - px) ** 2 + (y - py) ** 2 <= r * r


def shield_pixel(x, y, cx, top, w, h, check_width):
    """The colour of the shield emblem at (x, y), or None outside it."""
    if not inside_shield(x, y, cx, top, w, h):
        return None
    border = not inside_shield(x, y, cx, top + h * 0.06, w * 0.84, h * 0.88)
    if border:
        return WHITE
    s = h / 10.0
    if near_segment(x, y, cx - 2.2 * s, top + 4.6 * s, cx - 0.6 * s, top + 6.3 * s, check_width) or \
       near_segment(x, y, cx - 0.6 * s, top + 6.3 * s, cx + 2.6 * s, top + 2.8 * s, check_width):
        return WHITE
    return GREEN


def banner():
    width, height = 482, 101
    rows = []
    text = 'TARNKILLER'
    scale = 4
    text_x, text_y = 118, 22
    for y in range(height):
        row = []
        for x in range(width):
            t = x / (width - 1)
            colour = mix(NAVY, TEAL, t * 0.85 + (y / height) * 0.15)
            # faint diagonal stripes
            if (x + y) % 24 < 2:
                colour = mix(colour, WHITE, 0.06)
            emblem = shield_pixel(x, y, 62, 12, 64, 78, 4.2)
            if emblem:
                colour = emblem
            # the crossed-out worm on the right
            wy = 70 + 9 * math.sin((x - 330) / 14.0)
            if 330 <= x <= 450 and abs(y - wy) <= 4:
                colour = RED
            if near_segment(x, y, 345, 92, 440, 48, 3.0):
                colour = WHITE
            # the name in block letters
            cx, cy = x - text_x, y - text_y
            if 0 <= cy < 7 * scale and cx >= 0:
                index, within = divmod(cx, 6 * scale)
                if index < len(text) and within < 5 * scale:
                    if FONT[text[index]][cy // scale][within // scale] == '1':
                        colour = WHITE
            # underline
            if 118 <= x <= 118 + len(text) * 6 * scale - scale and 56 <= y <= 58:
                colour = GREEN
            row.append(colour)
        rows.append(row)
    return width, height, rows


def write_bmp(path, width, height, rows):
    stride = (width * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        line += b'\0' * (stride - len(line))
        pixels += line
    header = struct.pack('<2sIHHI', b'BM', 14 + 40 + len(pixels), 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, 'wb') as f:
        f.write(header + info + pixels)


def icon_image(size):
    """One icon image: 32-bit BGRA rows bottom-up, then the AND mask."""
    pixels = []
    for y in range(size):
        row = []
        for x in range(size):
            # sample 4 x 4 points per pixel for smooth edges
            acc = [0, 0, 0, 0]
            for sy in range(4):
                for sx in range(4):
                    px = (x + (sx + 0.5) / 4) * 32 / size
                    py = (y + (sy + 0.5) / 4) * 32 / size
                    c = shield_pixel(px, py, 16, 1, 29, 30, 2.0)
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            if n:
                row.append((acc[0] // n, acc[1] // n, acc[2] // n, n * 255 // 16))
            else:
                row.append((0, 0, 0, 0))
        pixels.append(row)
    xor = bytearray()
    for row in reversed(pixels):
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return header + xor + mask


def write_ico(path, sizes):
    images = [icon_image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    os.makedirs(OUT, exist_ok=True)
    write_bmp(os.path.join(OUT, 'banner.bmp'), *banner())
    write_ico(os.path.join(OUT, 'tarnkiller.ico'), [32, 16])
