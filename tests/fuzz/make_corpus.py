#!/usr/bin/env python3
"""Writes the seed corpus of detect_fuzz into corpus/ beside this script (input format in
DetectFuzz.cpp). Rerun after changing that format."""
import pathlib
import struct

FAIL, PRODUCT = 1, 2
SIZE = {"written": 0, "zero": 1, "256": 2, "257": 3, "max": 4, "u32": 5, "written+1": 6, "u8": 7}


def device(name=b"", size="written", value=0, status=None, product=None):
    flags = SIZE[size] << 2
    out = b""
    if status is not None:
        flags |= FAIL
        out += struct.pack("<I", status)
    if product is not None:
        flags |= PRODUCT
        out += struct.pack("<I", product)
    if size == "u32":
        out += struct.pack("<I", value)
    elif size == "u8":
        out += struct.pack("<B", value)
    return bytes([flags]) + out + struct.pack("<H", len(name)) + name


def seed(devices):
    mask = sum(1 << i for i in devices)
    return struct.pack("<I", mask) + b"".join(devices[i] for i in sorted(devices))


SEEDS = {
    "no-devices": seed({}),
    "empty-name": seed({6: device(b"")}),
    "exactly-256": seed({6: device(b"a" * 256)}),
    "longer-unterminated": seed({6: device(b"b" * 256, "u32", 300)}),
    "control-bytes": seed({6: device(b"A\tB\nC\x01\x7fD")}),
    "invalid-utf8": seed({6: device(b"\xc3\x28\xff\xe9\xa0"), 7: device(bytes(range(0x80, 0xa0)))}),
    "sizes": seed({
        0: device(b"Hidden", "zero"),
        1: device(b"Short", "256"),
        2: device(b"c" * 256, "257"),
        3: device(b"Short", "max"),
        4: device(b"Device", "u8", 3),
        5: device(b"Dev\0ice", "written+1"),
        31: device(b"d" * 200, "u32", 0x12345678),
    }),
    "failing-query": seed({6: device(b"X" * 256, "max", status=31, product=0x8068),
                           9: device(b"Ok", status=0xFFFFFFFF, product=0x800E)}),
    "product-ids": seed({i: device(b"Dev %d" % i, product=pid) for i, pid in enumerate(
        [0x8068, 0x800E, 0x800C, 0x10008068, 0x8069, 0, 0xFFFFFFFF, 0x68])}),
    "all-present": seed({i: device(bytes([0x20 + i * 7 % 224]) * (i * 8), product=0x8068 + i % 2)
                         for i in range(32)}),
}

if __name__ == "__main__":
    corpus = pathlib.Path(__file__).resolve().parent / "corpus"
    corpus.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (corpus / name).write_bytes(data)
