#!/bin/bash
# Makes an ext4 image with big directories, fast: mke2fs makes the file system, the
# kernel's ext4 driver on a loop device holds it while one Python process creates the
# empty files (one open and close each, no process per file). A million entries take
# about a minute here; mke2fs -d of 200,000 took more than an hour.
#
#   bench/make_dirs.sh IMAGE COUNT...
#
# IMAGE gets one directory /d<COUNT> of COUNT empty files "file-0000001"... per COUNT,
# and EXTRA_MB (default 64) of room besides. Blocks of 4 KiB whatever the size (mke2fs
# would choose 1 KiB for a small image, whose two-level directory index is full near
# 300,000 names). Prints the seconds each directory took.
# Needs root (loop devices) and python3.
set -euo pipefail

IMAGE=$1
shift
[ $# -gt 0 ] || { echo "usage: $0 IMAGE COUNT..." >&2; exit 2; }
EXTRA_MB=${EXTRA_MB:-64}

total=0
for count in "$@"; do total=$((total + count)); done
# An inode of 256 bytes per file, about 40 bytes of directory entry, a margin for the
# journal and the metadata of mke2fs.
truncate -s $(((total * 300) / 1048576 + EXTRA_MB + 64))M "$IMAGE"
mke2fs -F -q -t ext4 -b 4096 -I 256 -N $((total + 1024)) "$IMAGE"

MNT=$(mktemp -d /tmp/ledra-dirs-XXXXXX)
LOOP=$(losetup -f --show "$IMAGE")
cleanup() {
    mountpoint -q "$MNT" && umount "$MNT"
    losetup -d "$LOOP" 2> /dev/null || true
    rmdir "$MNT"
}
trap cleanup EXIT
mount "$LOOP" "$MNT"
for count in "$@"; do
    python3 - "$MNT/d$count" "$count" <<'EOF'
import os, sys, time
folder, count = sys.argv[1], int(sys.argv[2])
started = time.monotonic()
os.mkdir(folder)
fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
for i in range(1, count + 1):
    os.close(os.open("file-%07d" % i, flags, 0o644, dir_fd=fd))
os.close(fd)
print("%s: %d entries in %.1f s" % (os.path.basename(folder), count, time.monotonic() - started))
EOF
done
