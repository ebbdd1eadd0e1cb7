#!/usr/bin/env python3
"""Writes the seeds of corpus/sparse_image: tiny hosted sparse extents
(one-sector grains, four-entry grain tables) so the fuzzer starts from files
a few kilobytes long that reach every table and grain path, and two text
descriptors that name the input itself as their extent (the target's file is
disk.vmdk). Run from this folder; the files it writes are committed."""
import struct

SECTOR = 512


def sparse(capacity=16, grain=1, entries=4, flags=0x3, descriptor=b"", grains=None, zeroed=(), gd_override=None,
           newline=b"\n \r\n", version=1):
    """grains: {grain index: byte} with data; zeroed: grain indexes marked
    as zeroed (entry 1)."""
    grains = grains or {}
    tables = -(-capacity // (grain * entries))
    desc_sectors = -(-len(descriptor) // SECTOR) if descriptor else 0
    desc_at = 1 if descriptor else 0
    gd_at = 1 + desc_sectors
    gt_at = gd_at + 1                      # one sector per table (entries * 4 <= 512)
    data_at = gt_at + tables
    gt = [[0] * entries for _ in range(tables)]
    body = b""
    next_sector = data_at
    for index in sorted(grains):
        gt[index // entries][index % entries] = next_sector
        body += bytes([grains[index]]) * (grain * SECTOR)
        next_sector += grain
    for index in zeroed:
        gt[index // entries][index % entries] = 1
    header = struct.pack("<IIIQQQQIQQQ?4sH", 0x564D444B, version, flags, capacity, grain, desc_at, desc_sectors,
                         entries, 0, gd_override if gd_override is not None else gd_at, data_at, False, newline, 0)
    out = header.ljust(SECTOR, b"\0")
    out += descriptor.ljust(desc_sectors * SECTOR, b"\0")
    out += struct.pack("<%dI" % tables, *[gt_at + i for i in range(tables)]).ljust(SECTOR, b"\0")
    for table in gt:
        out += struct.pack("<%dI" % entries, *table).ljust(SECTOR, b"\0")
    return out + body


DESCRIPTOR = b'# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType="monolithicSparse"\n' \
             b'RW 16 SPARSE "disk.vmdk"\n'

SEEDS = {
    "with-descriptor.vmdk": sparse(descriptor=DESCRIPTOR, grains={0: 0xAB, 5: 0xCD, 15: 0xEF}),
    "no-descriptor.vmdk": sparse(grains={1: 0x11, 2: 0x22}),
    "zeroed-grains.vmdk": sparse(flags=0x7, grains={0: 0x01}, zeroed=(3, 4, 9)),
    "grain-size-8.vmdk": sparse(capacity=64, grain=8, entries=2, grains={2: 0x5A}),
    "last-grain-cut.vmdk": sparse(grains={0: 0xAB, 7: 0xCD})[:-SECTOR // 2],
    "directory-beyond-file.vmdk": sparse(gd_override=4096),
    "delta-descriptor.vmdk": sparse(descriptor=DESCRIPTOR.replace(b"parentCID=ffffffff", b"parentCID=1234abcd")),
    "text-mode-damaged.vmdk": sparse(newline=b"\n \n\n", grains={0: 1}),
    "descriptor-naming-itself.vmdk": b'createType="monolithicFlat"\nRW 1 FLAT "disk.vmdk" 0\n'
                                     b'RW 9007199254740992 ZERO\nRW 4 SPARSE "disk.vmdk"\n',
    "descriptor-flat-and-zero.vmdk": b'createType="monolithicFlat"\nRW 1 FLAT "disk.vmdk" 0\n'
                                     b'RW 9007199254740 ZERO\n'.ljust(SECTOR, b"\0"),
}

if __name__ == "__main__":
    for name, data in SEEDS.items():
        with open("corpus/sparse_image/" + name, "wb") as f:
            f.write(data)
