#!/usr/bin/env python3
"""Writes the seeds of corpus/sparse_image: tiny hosted sparse extents
(one-sector grains, four-entry grain tables) so the fuzzer starts from files
a few kilobytes long that reach every table and grain path, two text
descriptors that name the input itself as their extent (the target's file is
disk.vmdk), a VMFS sparse (COWD) and a seSparse extent (the target opens
those through a descriptor naming them) and a stream-optimized disk with
its directory in the footer. Run from this folder; the files it writes are
committed."""
import struct
import zlib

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


def cowd(capacity=64, grain=1, grains=None):
    """A COWD extent: header, directory, 4096-entry tables, grains."""
    grains = grains or {}
    entries = 4096
    tables = -(-capacity // (grain * entries))
    gd_at = 4
    gt_at = gd_at + 1
    data_at = gt_at + tables * (entries * 4 // SECTOR)
    gt = [[0] * entries for _ in range(tables)]
    body = b""
    next_sector = data_at
    for index in sorted(grains):
        gt[index // entries][index % entries] = next_sector
        body += bytes([grains[index]]) * (grain * SECTOR)
        next_sector += grain
    header = b"COWD" + struct.pack("<IIIIIII", 1, 3, capacity, grain, gd_at, tables, next_sector)
    out = header.ljust(4 * SECTOR, b"\0")
    out += struct.pack("<%dI" % tables, *[gt_at + i * (entries * 4 // SECTOR) for i in range(tables)]).ljust(SECTOR, b"\0")
    for table in gt:
        out += struct.pack("<%dI" % entries, *table)
    return out + body


def sesparse(capacity=64, grains=None, zero=(), unmapped=()):
    """A seSparse extent: 8-sector grains, 4096-entry tables of 64-bit entries."""
    grains = grains or {}
    entries, grain, table_sectors = 4096, 8, 64
    tables = -(-capacity // (grain * entries))
    gd_at, gt_at = 2, 3
    grains_at = gt_at + tables * table_sectors
    const = struct.pack("<26Q", 0xCAFEBABE, 0x200000001, capacity, grain, table_sectors, 0, 0, 0, 0, 0,
                        1, 1, 0, 0, 0, 0, gd_at, 1, gt_at, tables * table_sectors, 0, 0, 0, 0, grains_at,
                        len(grains) * grain)
    volatile = struct.pack("<4Q", 0xCAFECAFE, 0, 0, 0)
    gt = [[0] * entries for _ in range(tables)]
    body = b""
    for number, index in enumerate(sorted(grains)):
        gt[index // entries][index % entries] = 0x3 << 60 | (number & 0xFFF) << 48 | number >> 12
        body += bytes([grains[index]]) * (grain * SECTOR)
    for index in zero:
        gt[index // entries][index % entries] = 0x2 << 60
    for index in unmapped:
        gt[index // entries][index % entries] = 0x1 << 60
    out = const.ljust(SECTOR, b"\0") + volatile.ljust(SECTOR, b"\0")
    out += struct.pack("<%dQ" % tables, *[0x1000000000000000 | i for i in range(tables)]).ljust(SECTOR, b"\0")
    for table in gt:
        out += struct.pack("<%dQ" % entries, *table)
    return out + body


def stream(capacity=64, grain=8, entries=4, grains=None):
    """A stream-optimized disk: deflated grains behind markers, tables and
    directory after them, the footer and the end-of-stream marker last."""
    grains = grains or {}
    tables = -(-capacity // (grain * entries))

    def header(gd):
        h = struct.pack("<IIIQQQQIQQQ?4sH", 0x564D444B, 3, 0x30001, capacity, grain, 1, 1, entries, 0, gd, 2,
                        False, b"\n \r\n", 1)
        return h.ljust(SECTOR, b"\0")

    def marker(sectors, kind):
        return struct.pack("<QII", sectors, 0, kind).ljust(SECTOR, b"\0")

    text = DESCRIPTOR.replace(b"monolithicSparse", b"streamOptimized").replace(b"RW 16", b"RW %d" % capacity)
    out = header(0xFFFFFFFFFFFFFFFF) + text.ljust(SECTOR, b"\0")
    gt = [[0] * entries for _ in range(tables)]
    for index in sorted(grains):
        gt[index // entries][index % entries] = len(out) // SECTOR
        packed = zlib.compress(bytes([grains[index]]) * (grain * SECTOR))
        out += (struct.pack("<QI", index * grain, len(packed)) + packed).ljust(-(-(12 + len(packed)) // SECTOR) * SECTOR, b"\0")
    directory = []
    for table in gt:
        out += marker(1, 1)
        directory.append(len(out) // SECTOR)
        out += struct.pack("<%dI" % entries, *table).ljust(SECTOR, b"\0")
    out += marker(1, 2)
    gd_at = len(out) // SECTOR
    out += struct.pack("<%dI" % tables, *directory).ljust(SECTOR, b"\0")
    return out + marker(1, 3) + header(gd_at) + bytes(SECTOR)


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
    "cowd.vmdk": cowd(grains={0: 0x21, 9: 0x22, 63: 0x23}),
    "sesparse.vmdk": sesparse(grains={0: 0x31, 5: 0x32}, zero=(1,), unmapped=(2,)),
    "stream-footer.vmdk": stream(grains={0: 0x41, 3: 0x42, 7: 0x43}),
    "descriptor-naming-itself.vmdk": b'createType="monolithicFlat"\nRW 1 FLAT "disk.vmdk" 0\n'
                                     b'RW 9007199254740992 ZERO\nRW 4 SPARSE "disk.vmdk"\n',
    "descriptor-flat-and-zero.vmdk": b'createType="monolithicFlat"\nRW 1 FLAT "disk.vmdk" 0\n'
                                     b'RW 9007199254740 ZERO\n'.ljust(SECTOR, b"\0"),
}

if __name__ == "__main__":
    for name, data in SEEDS.items():
        with open("corpus/sparse_image/" + name, "wb") as f:
            f.write(data)
