#!/usr/bin/env python3
"""The benchmarks' plain reference rotation: the timing anchor of the "rotate in
process" rows (bench/rotation.sh). Straightforward Python, standard library only:
decode every record of a DST, EXP or JEF file to absolute stitches, turn them a
quarter turn at a time ((x, y) -> (-y, x) with y pointing down, as the product's
rotation does), optionally mirror (x -> -x), re-encode and write the file. Moves
beyond a format's step limit are split into equal jumps. Not a product: no
trims are inferred, no colours checked, DST sequins are refused.

  reference_rotation.py rotate IN OUT [TURNS] [mirror]
  reference_rotation.py time FILE [RUNS]    median of RUNS in-memory rotations
                                            (decode + rotate + encode, no file I/O)
  reference_rotation.py check FILE...       each file rotated, written and read
                                            back has the same commands
"""
import statistics
import struct
import sys
import time

STITCH, JUMP, TRIM, COLOR, END = "stitch", "jump", "trim", "color", "end"
STILL = (TRIM, COLOR, END)  # commands written without a displacement

# DST bit table: (byte, bit, weight) for x and for y (y positive = north).
DST_X = ((0, 0x01, 1), (0, 0x02, -1), (0, 0x04, 9), (0, 0x08, -9), (1, 0x01, 3),
         (1, 0x02, -3), (1, 0x04, 27), (1, 0x08, -27), (2, 0x04, 81), (2, 0x08, -81))
DST_Y = ((0, 0x80, 1), (0, 0x40, -1), (0, 0x20, 9), (0, 0x10, -9), (1, 0x80, 3),
         (1, 0x40, -3), (1, 0x20, 27), (1, 0x10, -27), (2, 0x20, 81), (2, 0x10, -81))


def s8(byte):
    return byte - 256 if byte > 127 else byte


def read_dst(data):
    stitches, x, y = [], 0, 0
    for i in range(512, len(data) - 2, 3):
        record = data[i:i + 3]
        b2 = record[2]
        if b2 & 0xF3 == 0xF3:
            stitches.append((END, x, y))
            break
        dx = dy = 0
        for byte, bit, weight in DST_X:
            if record[byte] & bit:
                dx += weight
        for byte, bit, weight in DST_Y:
            if record[byte] & bit:
                dy += weight
        x, y = x + dx, y - dy
        if b2 & 0xC3 == 0xC3:
            stitches.append((COLOR, x, y))
        elif b2 & 0x43 == 0x43:
            raise ValueError("DST sequins are not handled by the reference")
        else:
            stitches.append((JUMP if b2 & 0x83 == 0x83 else STITCH, x, y))
    return data[:512], stitches


def read_escaped(data, start, jump_codes, end_code):
    """EXP and JEF records: `xx yy` stitches and `80 cc xx yy` commands."""
    stitches, x, y, i = [], 0, 0, start
    while i + 1 < len(data):
        if data[i] != 0x80:
            x, y = x + s8(data[i]), y - s8(data[i + 1])
            stitches.append((STITCH, x, y))
            i += 2
            continue
        code = data[i + 1]
        if code == end_code or i + 3 >= len(data):
            break
        dx, dy = s8(data[i + 2]), -s8(data[i + 3])
        if code in jump_codes:
            x, y = x + dx, y + dy
            stitches.append((JUMP, x, y))
        elif code == 0x01:  # colour change; a displacement becomes a jump after it
            stitches.append((COLOR, x, y))
            if dx or dy:
                x, y = x + dx, y + dy
                stitches.append((JUMP, x, y))
        elif code == 0x80 and end_code is None:
            stitches.append((TRIM, x, y))
        else:
            break
        i += 4
    stitches.append((END, x, y))
    return stitches


def read_exp(data):
    return b"", read_escaped(data, 0, (0x04, 0x02), None)


def read_jef(data):
    offset = struct.unpack_from("<I", data, 0)[0]
    return data[:offset], read_escaped(data, offset, (0x02,), 0x10)


def relative(stitches, limit):
    """(command, dx, dy) records. A move longer than `limit` on either axis is
    split into equal steps, the ones before the last being jumps; a command that
    carries no displacement but moves gets a jump onto its position first."""
    records, px, py = [], 0, 0
    for command, x, y in stitches:
        steps = [(JUMP, x, y), (command, x, y)] if command in STILL and (x, y) != (px, py) else [(command, x, y)]
        for kind, tx, ty in steps:
            dx, dy, sx, sy = tx - px, ty - py, px, py
            n = max(1, -(-abs(dx) // limit), -(-abs(dy) // limit))
            for k in range(1, n + 1):
                nx, ny = sx + (2 * dx * k + n) // (2 * n), sy + (2 * dy * k + n) // (2 * n)
                records.append((kind if k == n else JUMP, nx - px, ny - py))
                px, py = nx, ny
    return records


DST_BITS = {"x": {w: (byte, bit) for byte, bit, w in DST_X}, "y": {w: (byte, bit) for byte, bit, w in DST_Y}}


def dst_axis(value, bits):
    """The (byte, bit) pairs of one axis value in balanced ternary."""
    chosen = []
    for weight, threshold in ((81, 40), (27, 13), (9, 4), (3, 1), (1, 0)):
        if value > threshold:
            chosen.append(bits[weight])
            value -= weight
        elif value < -threshold:
            chosen.append(bits[-weight])
            value += weight
    return chosen


DST_KIND = {STITCH: 0x03, JUMP: 0x83, COLOR: 0xC3, END: 0xF3}


def extents(stitches):
    """Smallest and largest x and y reached, the start (0, 0) included."""
    xs, ys = [0] + [s[1] for s in stitches], [0] + [s[2] for s in stitches]
    return min(xs), min(ys), max(xs), max(ys)


def write_dst(header, stitches):
    records, out = relative(stitches, 121), bytearray()
    for command, dx, dy in records:
        if command == TRIM:
            raise ValueError("DST has no trim code")
        record = [0, 0, DST_KIND[command]]
        for byte, bit in dst_axis(dx, DST_BITS["x"]) + dst_axis(-dy, DST_BITS["y"]):
            record[byte] |= bit
        out += bytes(record)
    left, top, right, bottom = extents(stitches)
    end_x, end_y = (stitches[-1][1], -stitches[-1][2]) if stitches else (0, 0)
    label = header[3:19].decode("latin-1") if header[:3] == b"LA:" else ""
    text = "LA:%-16s\rST:%7d\rCO:%3d\r+X:%5d\r-X:%5d\r+Y:%5d\r-Y:%5d\rAX:%s%5d\rAY:%s%5d\r" % (
        label[:16], len(records), sum(r[0] == COLOR for r in records), right, -left, -top, bottom,
        "+" if end_x >= 0 else "-", abs(end_x), "+" if end_y >= 0 else "-", abs(end_y))
    text += "MX:+    0\rMY:+    0\rPD:******\r\x1a"
    return text.encode("latin-1").ljust(512, b" ") + bytes(out)


def write_escaped(stitches, jump_code, trim, end):
    """EXP and JEF records (stitch 2 bytes, command 4, end 0 or 2)."""
    out = bytearray()
    for command, dx, dy in relative(stitches, 127):
        if command == STITCH:
            out += bytes((dx & 0xFF, -dy & 0xFF))
        elif command == JUMP:
            out += bytes((0x80, jump_code, dx & 0xFF, -dy & 0xFF))
        elif command == COLOR:
            out += b"\x80\x01\x00\x00"
        elif command == TRIM and trim:
            out += trim
        elif command == END:
            out += end
        else:
            raise ValueError("this format has no trim code")
    return bytes(out)


def write_exp(header, stitches):
    return write_escaped(stitches, 0x04, b"\x80\x80\x07\x00", b"")


def write_jef(header, stitches):
    records = write_escaped(stitches, 0x02, None, b"\x80\x10")
    head = bytearray(header)
    left, top, right, bottom = extents(stitches)
    w, h = right - left, bottom - top
    hoops = ((1, 500, 500), (3, 1260, 1100), (2, 1400, 2000), (4, 2000, 2000), (0, 1 << 31, 1 << 31))
    hoop = next(code for code, hoop_w, hoop_h in hoops if w < hoop_w and h < hoop_h)
    # The stitch data's size counts 2-byte units.
    struct.pack_into("<II4i", head, 0x1C, len(records) // 2, hoop, -left, -top, right, bottom)
    half_w, half_h = (w + 1) // 2, (h + 1) // 2
    for offset, (hw, hh) in ((0x34, (550, 550)), (0x44, (250, 250)), (0x54, (700, 1000)), (0x64, (700, 1000))):
        mx, my = hw - half_w, hh - half_h
        struct.pack_into("<4i", head, offset, *((mx, my, mx, my) if mx >= 0 and my >= 0 else (-1,) * 4))
    return bytes(head) + records


FORMATS = {"dst": (read_dst, write_dst), "exp": (read_exp, write_exp), "jef": (read_jef, write_jef)}


def rotate(data, fmt, turns=1, mirror=False):
    read, write = FORMATS[fmt]
    header, stitches = read(data)
    for _ in range(turns):
        stitches = [(command, -y, x) for command, x, y in stitches]
    if mirror:
        stitches = [(command, -x, y) for command, x, y in stitches]
    return write(header, stitches)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def main(args):
    fmt = lambda path: path.rsplit(".", 1)[-1].lower()
    if len(args) >= 3 and args[0] == "rotate":
        out = rotate(read_file(args[1]), fmt(args[1]), int(args[3]) if len(args) > 3 else 1, "mirror" in args[4:])
        with open(args[2], "wb") as f:
            f.write(out)
    elif len(args) in (2, 3) and args[0] == "time":
        data = read_file(args[1])
        rotate(data, fmt(args[1]))  # warm-up
        wall, cpu = [], []
        for run in range(int(args[2]) if len(args) > 2 else 5):
            start, start_cpu = time.perf_counter(), time.thread_time()
            rotate(data, fmt(args[1]), 1 + run % 3)
            wall.append((time.perf_counter() - start) * 1000)
            cpu.append((time.thread_time() - start_cpu) * 1000)
        records = len(FORMATS[fmt(args[1])][0](data)[1])
        print("  %-6s %10d %10d %12.2f %12.2f %12.2f" % (fmt(args[1]), len(data), records,
              statistics.median(wall), max(wall), statistics.median(cpu)))
    elif len(args) >= 2 and args[0] == "check":
        for path in args[1:]:
            data, read = read_file(path), FORMATS[fmt(path)][0]
            before, after = read(data)[1], read(rotate(data, fmt(path)))[1]
            expected = [(command, -y, x) for command, x, y in before]
            if after != expected:
                print("%s: %d records in, %d read back, or positions differ" % (path, len(before), len(after)))
                return 1
            print("  %s: %d records, rotated and read back alike" % (path, len(before)))
    else:
        print(__doc__.split("\n\n", 1)[1], file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
