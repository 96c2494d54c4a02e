#!/bin/sh
# The disk image of the Windows service test, made on the Linux side before the test
# runs under wine: an MBR disk with one ext4 partition holding a file and a folder.
#   make_fixtures.sh FOLDER         makes FOLDER/disk.img
#   make_fixtures.sh --check FOLDER checks the partition after the test: e2fsck -fn clean,
#                                   and the file the test wrote is there
#   make_fixtures.sh --check-sleep FOLDER
#                                   the same, and the file written before the suspend is
#                                   there and on FOLDER/sleep.img (the disk as the machine
#                                   slept)
set -eu
check=0
sleep=0
if [ "$1" = "--check" ]; then check=1; shift; fi
if [ "$1" = "--check-sleep" ]; then check=1; sleep=1; shift; fi
dir=$1
start=2048        # sectors: the partition begins at 1 MiB
sectors=16384     # 8 MiB
if [ $check = 0 ]; then
    rm -rf "$dir"
    mkdir -p "$dir/tree/docs"
    printf 'hello from linux\n' > "$dir/tree/hello.txt"
    printf 'a\n' > "$dir/tree/docs/a.txt"
    export E2FSPROGS_FAKE_TIME=1700000000
    mke2fs -q -F -t ext4 -U 6d3b9a0e-1c2f-4b8e-9a51-2e7c4d1f0a11 -E hash_seed=2b7e1516-28ae-4d2a-a6f7-15884aa7e3c1 \
        -L winvol -d "$dir/tree" "$dir/part.img" 8M
    dd if=/dev/zero of="$dir/disk.img" bs=512 count=$((start + sectors + 2048)) status=none
    printf 'label: dos\nlabel-id: 0x1ed7a001\nstart=%s, size=%s, type=83\n' $start $sectors | sfdisk -q "$dir/disk.img"
    dd if="$dir/part.img" of="$dir/disk.img" bs=512 seek=$start conv=notrunc status=none
    rm -f "$dir/part.img"
    exit 0
fi
dd if="$dir/disk.img" of="$dir/check.img" bs=512 skip=$start count=$sectors status=none
e2fsck -fn "$dir/check.img"
got=$(debugfs -R 'cat /docs/from-windows.txt' "$dir/check.img" 2>/dev/null)
if [ "$got" != "written by the Windows service" ]; then
    echo "the file the Windows service wrote reads: '$got'" >&2
    exit 1
fi
if [ $sleep = 0 ]; then
    rm -f "$dir/check.img"
    exit 0
fi
got=$(debugfs -R 'cat /docs/before-sleep.txt' "$dir/check.img" 2>/dev/null)
if [ "$got" != "written before the sleep" ]; then
    echo "the file written before the suspend reads: '$got'" >&2
    exit 1
fi
# The disk as the machine slept holds what was written before the suspend.
dd if="$dir/sleep.img" of="$dir/check.img" bs=512 skip=$start count=$sectors status=none
got=$(debugfs -R 'cat /docs/before-sleep.txt' "$dir/check.img" 2>/dev/null)
if [ "$got" != "written before the sleep" ]; then
    echo "the disk as the machine slept reads: '$got'" >&2
    exit 1
fi
rm -f "$dir/check.img" "$dir/sleep.img"
