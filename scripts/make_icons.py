#!/usr/bin/env python3
"""Draws the Velmora mark and writes every icon file under icons/.

Standard library only, so it runs on any machine with python3. The output is
deterministic: running it again gives byte-identical files.

    python3 scripts/make_icons.py [icons-dir]
"""
import os
import struct
import sys
import zlib

GROUND = (0xA8, 0xE5, 0x1C)
MARK = (0x14, 0x20, 0x1A)
SAMPLES = 4  # per axis, for anti-aliased edges

# The mark on a 42-unit square: a rounded ground with a "V" cut from two strokes.
UNIT = 42.0
RADIUS = 12.0
V_POLYGON = [(10.0, 11.0), (16.2, 11.0), (21.0, 25.4), (25.8, 11.0), (32.0, 11.0), (24.0, 32.0), (18.0, 32.0)]


def inside_rounded_square(x, y):
    cx = min(max(x, RADIUS), UNIT - RADIUS)
    cy = min(max(y, RADIUS), UNIT - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def inside_polygon(x, y, poly):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def draw(size):
    """Returns size*size RGBA pixels (straight alpha), rows top to bottom."""
    scale = UNIT / size
    out = bytearray()
    for py in range(size):
        for px in range(size):
            ground = mark = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * scale
                    y = (py + (sy + 0.5) / SAMPLES) * scale
                    if inside_rounded_square(x, y):
                        ground += 1
                        if inside_polygon(x, y, V_POLYGON):
                            mark += 1
            if ground == 0:
                out += b"\0\0\0\0"
                continue
            # Colour is the mix over covered samples; alpha is the coverage.
            t = mark / ground
            rgb = bytes(round(g + (m - g) * t) for g, m in zip(GROUND, MARK))
            out += rgb + bytes([round(255 * ground / SAMPLES ** 2)])
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    stride = size * 4
    raw = b"".join(b"\0" + rgba[y * stride:(y + 1) * stride] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def icns(images):
    """ICNS holding PNG data; images maps an ICNS type code to PNG bytes."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    """ICO holding PNG data; images is a list of (size, PNG bytes)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries = b""
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return head + entries + b"".join(data for _, data in images)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "icons")
    os.makedirs(out_dir, exist_ok=True)
    pngs = {size: png(size, draw(size)) for size in (32, 128, 256)}
    files = {
        "tray-icon.png": pngs[32],
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.icns": icns([(b"icp5", pngs[32]), (b"ic07", pngs[128]), (b"ic08", pngs[256])]),
        "icon.ico": ico([(32, pngs[32]), (128, pngs[128]), (256, pngs[256])]),
    }
    for name, data in files.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
