#!/usr/bin/env python3
"""Makes the seed corpus of the fuzz harnesses from images that real tools write.

mke2fs and debugfs make the ext images of the engine's seeds, sfdisk, sgdisk and parted
the partition tables of the partition library's, and fuzz-seed-writer (tests/fuzz) the
formats no tool here writes (LDM, SCO divisions, LVM2 labels and metadata areas). Each
image is stored in the harnesses' sparse form (fuzz_input.h): only its non-zero 64-byte
runs, so a seed is a few kilobytes and a mutation lands in bytes that mean something.

usage: make_seeds.py SEED-WRITER CORPUS-FOLDER
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid

UNIT = 64 * 1024
ENV = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000")
UUID = "0b1c2d3e-4f50-4162-8374-95a6b7c8d9ea"
SEED = "5e7a1b2c-3d4e-4f50-8162-738495a6b7c8"


def run(args, stdin=None):
    subprocess.run(args, input=stdin, env=ENV, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, text=stdin is not None)


def runs(data, granule=64):
    """The non-zero runs of data in 64-byte steps as (offset, bytes), each under 64 KiB."""
    out = []
    i = 0
    zero = bytes(granule)
    n = len(data)
    while i < n:
        if data[i:i + granule] == zero[:len(data[i:i + granule])]:
            i += granule
            continue
        start = i
        while i < n and data[i:i + granule] != zero[:len(data[i:i + granule])] and i - start < 65472:
            i += granule
        out.append((start, data[start:i]))
    return out


def encode_image(data):
    units = (len(data) + UNIT - 1) // UNIT
    assert 1 <= units <= 256, len(data)
    body = struct.pack("<H", units)
    for offset, chunk in runs(data):
        body += struct.pack("<IH", offset, len(chunk)) + chunk
    return body


def encode_disks(images, sector4k=False):
    head = (len(images) - 1) | (4 if sector4k else 0)
    body = bytes([head])
    for data in images:
        body += struct.pack("<H", (len(data) + UNIT - 1) // UNIT)
    for index, data in enumerate(images):
        for offset, chunk in runs(data):
            body += bytes([index]) + struct.pack("<IH", offset, len(chunk)) + chunk
    return body


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def mke2fs(image, size, args):
    with open(image, "wb") as f:
        f.truncate(size)
    run(["mke2fs", "-q", "-F", "-U", UUID, "-E", "hash_seed=" + SEED] + args + [image])


def debugfs(image, script):
    run(["debugfs", "-w", "-f", "-", image], stdin=script)


def populate(work, image, inline=False, many=True):
    """Files, a directory with a few hundred names (indexed by e2fsck -D), links, an xattr."""
    small = os.path.join(work, "small")
    big = os.path.join(work, "big")
    empty = os.path.join(work, "empty")
    with open(small, "wb") as f:
        f.write(b"hello, volume\n" * 3)
    with open(empty, "wb") as f:
        pass
    with open(big, "wb") as f:
        f.write(bytes((i * 7 + i // 4096) & 0xFF for i in range(20 * 1024)))
    lines = [
        "mkdir dir", "mkdir dir/sub", "write %s small.txt" % small, "write %s dir/big.bin" % big,
        "symlink fast small.txt",
        "symlink slow " + "/".join(["a-long-target-component"] * 6),
        "ln small.txt dir/hardlink", "sif dir/hardlink links_count 2",
        "ea_set small.txt user.note a-value-for-the-attribute",
        "mknod dir/fifo p", "mkdir many",
    ]
    if many:
        for i in range(120):
            lines.append("write %s many/file-with-a-long-name-%04d" % (empty, i))
    else:
        # Long names fill the directory's blocks with few entries: more than one 4 KiB
        # block (so it is indexed) for a few dozen inodes, each of which an input lists and
        # opens.
        for i in range(40):
            lines.append("write %s many/file-with-a-long-name-%04d-%s" % (empty, i, "n" * 173))
    if inline:
        lines.append("write %s tiny" % small)
    debugfs(image, "\n".join(lines) + "\n")
    # The directory of many names gets its hashed index; link counts are set right.
    subprocess.run(["e2fsck", "-fyD", image], env=ENV, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def crc32c(data, crc=0xFFFFFFFF):
    """The raw CRC-32C (Castagnoli) register, as the journal's checksums keep it."""
    table = crc32c.table
    for byte in data:
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc


crc32c.table = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (_c >> 1) ^ 0x82F63B78 if _c & 1 else _c >> 1
    crc32c.table.append(_c)


def journal_blocks(image):
    """The physical block of each logical block of the journal inode, from debugfs."""
    out = subprocess.run(["debugfs", "-R", "ex <8>", image], env=ENV, check=True, capture_output=True,
                         text=True).stdout
    mapping = []
    for line in out.splitlines()[1:]:
        parts = line.replace("-", " ").replace("/", " ").split()
        logical, physical, length = int(parts[4]), int(parts[6]), int(parts[8])
        assert logical == len(mapping)
        mapping += range(physical, physical + length)
    return mapping


def rotate_journal(image, shift, block_size=1024):
    """Moves every log block of the journal `shift` places on, round its end, and the start
    with them: the same transactions, now wrapping past the last block of the log."""
    mapping = journal_blocks(image)
    data = bytearray(read(image))
    sb = mapping[0] * block_size
    maxlen, first = struct.unpack_from(">II", data, sb + 16)
    start = struct.unpack_from(">I", data, sb + 28)[0]
    assert start == first and maxlen == len(mapping)
    span = maxlen - first
    old = [bytes(data[mapping[b] * block_size:(mapping[b] + 1) * block_size]) for b in range(first, maxlen)]
    for i, content in enumerate(old):
        at = mapping[first + (i + shift) % span] * block_size
        data[at:at + block_size] = content
    struct.pack_into(">I", data, sb + 28, first + shift)
    # The superblock's own checksum (v2 and v3): CRC-32C over it with the field zeroed.
    if struct.unpack_from(">I", data, sb + 0x28)[0] & 0x18:  # checksum v2 or v3
        stored = struct.unpack_from(">I", data, sb + 0xFC)[0]
        struct.pack_into(">I", data, sb + 0xFC, 0)
        struct.pack_into(">I", data, sb + 28, first)
        assert crc32c(bytes(data[sb:sb + 1024])) == stored, "the journal superblock's checksum"
        struct.pack_into(">I", data, sb + 28, first + shift)
        struct.pack_into(">I", data, sb + 0xFC, crc32c(bytes(data[sb:sb + 1024])))
    with open(image, "wb") as f:
        f.write(data)


# The seeds whose directory of many names holds 120 short ones; the others hold 40 long
# ones, which every input lists and opens at a third of the cost. Both kinds together
# reach more than either alone (the loops over a directory's entries run both few and
# many times).
MANY = {"ext2-1k", "ext4-4k-csum"}


def engine_seeds(work, folder):
    configs = [
        ("ext2-1k", 2 << 20, ["-t", "ext2", "-b", "1024"], False),
        ("ext3-1k", 4 << 20, ["-t", "ext3", "-b", "1024", "-J", "size=1"], False),
        ("ext4-1k-nocsum", 4 << 20, ["-t", "ext4", "-b", "1024", "-O", "^metadata_csum"], False),
        ("ext4-4k-csum", 8 << 20, ["-t", "ext4", "-b", "4096"], False),
        ("ext4-4k-inline", 8 << 20, ["-t", "ext4", "-b", "4096", "-O", "inline_data", "-I", "256"], True),
        ("ext4-1k-64bit-flex", 4 << 20, ["-t", "ext4", "-b", "1024", "-O", "64bit,flex_bg,^has_journal"],
         False),
    ]
    for name, size, args, inline in configs:
        image = os.path.join(work, name + ".img")
        mke2fs(image, size, args)
        populate(work, image, inline, many=name in MANY)
        write(folder, name, bytes([0]) + encode_image(read(image)))
    # Mappings that a change must walk: a file of 300 blocks (double indirect) on ext2 and a
    # file of many extents (an extent tree of depth 1) on ext4. One byte in each block keeps
    # the seed small.
    sparse = os.path.join(work, "sparse")
    with open(sparse, "wb") as f:
        f.write(b"".join(b"%c" % (65 + i % 26) + bytes(1023) for i in range(300)))
    for name, args, extra in (("ext2-1k-double-indirect", ["-t", "ext2", "-b", "1024"], []),
                              ("ext4-1k-deep-extents", ["-t", "ext4", "-b", "1024"],
                               ["punch fz-mapped %d %d" % (b, b) for b in range(1, 160, 2)])):
        mapped = os.path.join(work, name + ".img")
        mke2fs(mapped, 4 << 20, args)
        debugfs(mapped, "\n".join(["write %s fz-mapped" % sparse] + extra) + "\n")
        write(folder, name, bytes([0]) + encode_image(read(mapped)))
    # A journal that needs recovery: two committed transactions and one that is not.
    image = os.path.join(work, "journal.img")
    mke2fs(image, 4 << 20, ["-t", "ext4", "-b", "1024"])
    populate(work, image, many="ext4-1k-journal" in MANY)
    data = os.path.join(work, "jdata")
    with open(data, "wb") as f:
        f.write(bytes((i * 13) & 0xFF for i in range(3 * 1024)))
    debugfs(image, "jo\njw -b 3000,3001 %s\njw -b 3002 -r 3000 %s\njc\njo\njw -b 3004 -c %s\njc\n"
            % (data, data, data))
    write(folder, "ext4-1k-journal", bytes([0]) + encode_image(read(image)))
    # Journals with checksums (v2 and v3), 32-bit block tags (no 64bit), revokes, and one
    # whose log wraps past the journal's end.
    for name, version, rotate in (("ext4-1k-journal-v2-32bit", 2, False), ("ext4-1k-journal-v3", 3, False),
                                  ("ext4-1k-journal-v3-wrap", 3, True)):
        journal = os.path.join(work, name + ".img")
        mke2fs(journal, 4 << 20, ["-t", "ext4", "-b", "1024", "-O", "^64bit", "-J", "size=1"])
        populate(work, journal, many=name in MANY)
        block = os.path.join(work, "jblock")
        with open(block, "wb") as f:
            # jw takes one block of the file for each block it writes.
            f.write((b"journal-block-%d\n" % version).ljust(1024, b"\0") * 2)
        script = ["jo -c -v %d" % version]
        for t in range(8):
            script += ["jw -b %d,%d %s" % (3000 + 2 * t, 3001 + 2 * t, block), "jw -r %d" % (2990 - t), "jc",
                       "jo -c -v %d" % version]
        script += ["jw -b 3100 %s" % block]  # left open: not committed
        debugfs(journal, "\n".join(script) + "\n")
        if rotate:
            rotate_journal(journal, 1000)
        write(folder, name, bytes([0]) + encode_image(read(journal)))
    # The same volume on a read-only device, and with 4096-byte sectors.
    write(folder, "ext4-1k-journal-ro", bytes([2]) + encode_image(read(image)))
    image = os.path.join(work, "ext4-4k-csum.img")
    write(folder, "ext4-4k-4kn", bytes([1]) + encode_image(read(image)))


def resize_seeds(work, folder):
    """Volumes on devices larger than their file systems (room to extend), with files to move
    when they shrink: flags, the le16 count of 4 KiB steps to take off, the image."""
    configs = [
        ("ext2-extend", ["-t", "ext2", "-b", "1024"], 0, 0),
        ("ext4-extend", ["-t", "ext4", "-b", "1024", "-O", "^has_journal"], 0, 0),
        ("ext3-shrink-steps", ["-t", "ext3", "-b", "1024", "-J", "size=1"], 2, 640),
        ("ext4-shrink-smallest", ["-t", "ext4", "-b", "4096", "-O", "^has_journal"], 6, 0),
    ]
    for name, args, flags, steps in configs:
        image = os.path.join(work, name + ".img")
        with open(image, "wb") as f:
            f.truncate(6 << 20)
        block = 4096 if "4096" in args else 1024
        run(["mke2fs", "-q", "-F", "-U", UUID, "-E", "hash_seed=" + SEED] + args + [image, str((4 << 20) // block)])
        populate(work, image)
        write(folder, name, bytes([flags]) + struct.pack("<H", steps) + encode_image(read(image)))


def winfs_seeds(folder):
    """Request runs of the Windows-semantics harness (winfs_fuzz.cpp explains the bytes)."""
    R, W, D, L = 0x10, 0x20, 0x40, 0x80
    SR, SW, SD = 1 << 5, 2 << 5, 4 << 5
    DIR, NONDIR, DOC = 0x08, 0x10, 0x20
    SUPERSEDE, OPEN, CREATE, OPEN_IF, OVERWRITE, OVERWRITE_IF = range(6)
    A_TXT, D, D_IN, NEW, D_NEW2, MAPPED, DOT_MAPPED, DOT, UPPER, STREAM, RO, ROOT = range(12)
    seeds = {
        "create-write-truncate": [(0, 0 | R | W, NEW, CREATE | NONDIR), (1, 0, 40, 0), (2, 0, 0, 0),
                                  (3, 0, 7, 0), (1, 0, 10, 3), (7, 0, 0, 0)],
        "share-modes": [(0, 0 | R, A_TXT | SR, OPEN), (0, 1 | R | W, A_TXT | SR | SW, OPEN),
                        (0, 2 | R, A_TXT | SR | SW, OPEN), (7, 0, 0, 0), (0, 1 | W, A_TXT | SR | SW, OPEN),
                        (1, 1, 3, 0), (7, 1, 0, 0), (7, 2, 0, 0)],
        "delete-on-close": [(0, 0 | W | D, NEW | SR | SW | SD, CREATE | DOC), (1, 0, 20, 0),
                            (0, 1 | R, NEW | SR | SW | SD, OPEN), (6, 0, 0, 0), (2, 1, 0, 0), (7, 0, 0, 0),
                            (7, 1, 0, 0), (0, 2 | R, NEW | SR, OPEN)],
        "rename-delete": [(0, 0 | D, D_IN | SR | SW | SD, OPEN), (5, 0, 14, 0), (7, 0, 0, 0),
                          (0, 1 | D, RO | SR | SW | SD, OPEN), (4, 1, 0, 0), (7, 1, 0, 0),
                          (0, 2 | D, D | SR | SW | SD, OPEN | DIR), (4, 2, 1, 0), (7, 2, 0, 0)],
        "names-and-patterns": [(0, 0 | R, MAPPED | SR, OPEN), (0, 1 | R, DOT_MAPPED | SR, OPEN),
                               (0, 2 | R, DOT | SR, OPEN), (0, 3 | R, UPPER | SR, OPEN),
                               (0, 4 | R | W, STREAM | SR, OPEN_IF), (0, 5 | L, ROOT | SR | SW, OPEN | DIR),
                               (8, 5, 0, 0), (8, 5, 1, 0), (8, 5, 3, 0), (8, 5, 5, 0), (8, 5, 6, 0), (9, 0, 0, 0)],
        "dispositions": [(0, 0 | R | W, A_TXT | SR | SW, SUPERSEDE), (7, 0, 0, 0), (0, 0 | R | W, A_TXT, OVERWRITE),
                         (7, 0, 0, 0), (0, 0 | W, D_NEW2, OVERWRITE_IF), (1, 0, 200, 1), (7, 0, 0, 0),
                         (0, 0 | R, D, OPEN | NONDIR), (0, 0 | R, A_TXT, OPEN | DIR), (0, 0 | W, 14, CREATE | DIR),
                         (0, 1 | W, 16, CREATE), (7, 0, 0, 0), (7, 1, 0, 0)],
    }
    for name, requests in seeds.items():
        write(folder, name, b"".join(bytes(r) for r in requests))


def blank(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def fdisk_seeds(work, writer, folder):
    disk = os.path.join(work, "mbr.img")
    blank(disk, 4 << 20)
    run(["sfdisk", "-q", disk], stdin="label: dos\nlabel-id: 0x11223344\n"
        "start=2048, size=2048, type=83\nstart=4096, size=2048, type=7, bootable\n"
        "start=6144, size=2048, type=5\nstart=6400, size=512, type=83\nstart=7168, size=512, type=82\n")
    mbr = read(disk)
    write(folder, "mbr-ebr", encode_disks([mbr]))

    disk = os.path.join(work, "gpt.img")
    blank(disk, 4 << 20)
    run(["sgdisk", "-o", "-U", "0A1B2C3D-4E5F-4061-8272-839405A6B7C8", "-n", "1:2048:+1M", "-t", "1:8300",
         "-n", "2:0:+1M", "-t", "2:0700", "-c", "2:data", disk])
    gpt = read(disk)
    write(folder, "gpt", encode_disks([gpt]))
    # A hybrid MBR over the same table.
    run(["sgdisk", "-h", "1", disk])
    write(folder, "gpt-hybrid", encode_disks([read(disk)]))

    disk = os.path.join(work, "mac.img")
    blank(disk, 4 << 20)
    run(["parted", "-s", disk, "mklabel", "mac", "mkpart", "a", "ext2", "1MiB", "2MiB",
         "mkpart", "b", "ext2", "2MiB", "3MiB"])
    write(folder, "apple", encode_disks([read(disk)]))

    # LDM, SCO and LVM2 from the seed writer.
    out = os.path.join(work, "writer")
    os.makedirs(out, exist_ok=True)
    subprocess.run([writer, out], check=True, env=ENV)
    ldm = [read(os.path.join(out, "ldm%d.img" % i)) for i in range(3)]
    write(folder, "ldm-three-disks", encode_disks(ldm))
    write(folder, "sco", encode_disks([read(os.path.join(out, "sco.img"))]))
    lvm = [read(os.path.join(out, "lvm%d.img" % i)) for i in range(2)]
    write(folder, "lvm-two-pvs", encode_disks(lvm))
    write(folder, "mixed", encode_disks([mbr, gpt, lvm[0]]))
    # The same disks writable: the harness writes through every item's block device.
    for name in sorted(os.listdir(folder)):
        if not name.endswith("-writable"):
            data = bytearray(read(os.path.join(folder, name)))
            data[0] |= 8
            write(folder, name + "-writable", bytes(data))


def lvmtext_seeds(source, folder):
    texts = os.path.join(source, "tests", "fdisk", "lvmtext")
    for name in sorted(os.listdir(texts)):
        write(folder, name, read(os.path.join(texts, name)))


def pipe_seeds(folder):
    def message(body):
        return struct.pack("<H", len(body)) + body
    guid = bytes(range(16))
    wide = "D:\\".encode("utf-16-le") + b"\0\0"
    mount = struct.pack("<II", 0, 0x234) + guid + guid + bytes(4) + wide
    seeds = {
        "list": message(struct.pack("<II", 4, 8)),
        "mount-unmount": message(mount) + message(struct.pack("<II", 2, 40) + guid + guid),
        "mount-all": message(struct.pack("<II", 0, 0x234) + bytes(33)),
        "logging": message(struct.pack("<III", 5, 12, 1)) + message(struct.pack("<III", 5, 12, 0)),
        "owner": message(struct.pack("<IIIII", 9, 20, 0, 0xFFFFFFFF, 0xFFFFFFFF)),
        "refresh": message(struct.pack("<II", 7, 32) + guid + struct.pack("<II", 1, 3)),
        "tree": message(struct.pack("<III", 10, 12, 1)) + message(struct.pack("<III", 10, 12, 0)),
        "short-and-long": message(b"\x04") + message(bytes(0x300)) + message(struct.pack("<II", 12, 8)),
    }
    # The stand-in disks of the harness (pipe_fuzz.cpp makes them with these ids): an MBR
    # disk with signature 1A2B3C4D (volumes 1 ext2, 2 empty, 3 ext3 in a logical drive)
    # and a GPT disk (volumes 1 ext4, 2 empty).
    mbr = bytes.fromhex("4d3c2b1a") + bytes(12)
    def mbr_volume(number):
        return mbr[:15] + bytes([number])
    gpt = uuid.UUID("5e7a1b2c-3d4e-4f50-8162-738495a6b7c8").bytes_le
    ext4 = uuid.UUID("0b1c2d3e-4f50-4162-8374-95a6b7c8d9ea").bytes_le
    gpt_empty = uuid.UUID("0b1c2d3e-4f50-4162-8374-95a6b7c8d9eb").bytes_le
    zero = bytes(16)

    def mount(group, volume, point="", read_only=0):
        text = point.encode("utf-16-le") + b"\0\0" if point else b""
        return message(struct.pack("<II", 0, 0x234) + group + volume + bytes([read_only]) + bytes(3) + text)

    def unmount(group, volume):
        return message(struct.pack("<II", 2, 40) + group + volume)

    def refresh(group, partition, disk):
        return message(struct.pack("<II", 7, 32) + group + struct.pack("<II", partition, disk))

    def tree(action):
        return message(struct.pack("<III", 10, 12, action))

    listing = message(struct.pack("<II", 4, 8))
    seeds.update({
        "disks-mount-ext2-letter": mount(mbr, mbr_volume(1), "E:\\") + listing + unmount(mbr, mbr_volume(1)),
        "disks-mount-ext3-read-only": mount(mbr, mbr_volume(3), "F:\\", 1) + listing + unmount(mbr, zero),
        "disks-mount-ext4-chosen": mount(gpt, ext4) + listing + unmount(gpt, ext4) + mount(gpt, ext4) + listing,
        "disks-mount-folder": mount(mbr, mbr_volume(1), "E:\\sub\\dir") + mount(gpt, ext4, "/") + listing,
        "disks-mount-twice": mount(gpt, ext4, "G:\\") + mount(gpt, ext4, "H:\\") + mount(mbr, mbr_volume(1), "G:\\")
        + unmount(gpt, ext4) + unmount(gpt, ext4),
        "disks-mount-empty": mount(mbr, mbr_volume(2)) + mount(gpt, gpt_empty, "K:\\") + unmount(mbr, mbr_volume(2)),
        "disks-mount-group": mount(mbr, zero) + listing + unmount(zero, zero) + mount(gpt, zero) + listing,
        "disks-mount-all": mount(zero, zero) + listing + unmount(mbr, zero) + unmount(zero, zero),
        "disks-mount-unmounted": message(struct.pack("<II", 12, 8)) + listing + unmount(zero, zero),
        "disks-mount-bad-ids": mount(mbr, mbr_volume(9)) + mount(gpt[:15] + b"\xff", ext4) + unmount(gpt, mbr_volume(1)),
        "disks-refresh": refresh(mbr, 1, 0) + refresh(mbr, 3, 0) + refresh(mbr, 2, 0) + refresh(gpt, 1, 1)
        + refresh(gpt, 9, 1) + listing,
        "disks-refresh-attach": refresh(zero, 0, 0) + refresh(zero, 0, 1) + refresh(zero, 0, 7) + listing,
        "disks-refresh-mounted": mount(gpt, ext4, "E:\\") + refresh(gpt, 1, 1) + listing + unmount(zero, zero),
        "disks-tree": tree(0) + listing + mount(mbr, mbr_volume(1)) + tree(1) + listing + mount(mbr, mbr_volume(1)),
        "disks-tree-mounted": mount(mbr, mbr_volume(3), "E:\\") + tree(0) + listing + tree(1) + listing,
        "disks-mount-folder-of-c": mount(gpt, ext4, "C:\\mnt") + mount(mbr, mbr_volume(1), "c:\\mnt\\") + listing
        + unmount(gpt, ext4) + mount(mbr, mbr_volume(1), "C:\\MNT") + mount(zero, zero) + listing,
        "disks-owner-mount": message(struct.pack("<IIIII", 9, 20, 1000, 100, 0o640)) + mount(gpt, ext4, "e:\\")
        + listing + unmount(gpt, ext4),
    })
    for name, data in seeds.items():
        write(folder, name, data)


def main():
    writer, corpus = sys.argv[1], sys.argv[2]
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    work = tempfile.mkdtemp(prefix="ledra-seeds-")
    try:
        engine_seeds(work, os.path.join(corpus, "engine"))
        resize_seeds(work, os.path.join(corpus, "resize"))
        fdisk_seeds(work, writer, os.path.join(corpus, "fdisk"))
        lvmtext_seeds(source, os.path.join(corpus, "lvmtext"))
        pipe_seeds(os.path.join(corpus, "pipe"))
        winfs_seeds(os.path.join(corpus, "winfs"))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
