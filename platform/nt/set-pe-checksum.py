#!/usr/bin/env python3
"""Sets the checksum field of a PE image in place.

The kernel's loader refuses a driver whose checksum is wrong, and lld-link
leaves the field 0. The sum is the usual one: the file as little-endian 16-bit
words, added with the carry folded back in, the checksum field itself counted
as zero, plus the file's length.
"""
import struct
import sys


def checksum_field_offset(image: bytes) -> int:
    if image[:2] != b"MZ":
        raise ValueError("not an MZ executable")
    pe_offset = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    # Signature (4) + file header (20), then the optional header; CheckSum is
    # at offset 64 of it in both the 32-bit and the 64-bit layout.
    return pe_offset + 4 + 20 + 64


def pe_checksum(image: bytes, field: int) -> int:
    data = bytearray(image)
    data[field:field + 4] = b"\0\0\0\0"
    if len(data) % 2:
        data.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: set-pe-checksum.py IMAGE", file=sys.stderr)
        return 2
    path = sys.argv[1]
    with open(path, "rb") as f:
        image = f.read()
    field = checksum_field_offset(image)
    value = pe_checksum(image, field)
    with open(path, "r+b") as f:
        f.seek(field)
        f.write(struct.pack("<I", value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
