#!/bin/bash
# Times the same work on one ext4 image through three mounts, in one run:
#   ledra-img mount (the service's mount thread and callbacks on FUSE),
#   fuse2fs, and the kernel's ext4 driver on a loop device,
# and prints each time with its ratio to fuse2fs, and the peak memory of the two FUSE
# servers. The work: cat of a large file, ls -l of a directory of many files, tar c of a
# tree, cp -a of that tree into the mount, renames inside the directory of many files
# (one process, so no process start is timed). Caches are dropped before each step.
#
# Needs root (loop devices, drop_caches), FUSE and fuse2fs (installed when missing).
# Use a release build: bench/fuse_mounts.sh [BUILD_DIR]   (default: build-release)
# Sizes: BIG_MB (1024), DIR_FILES (20000), TREE_FILES (9000), RENAMES (500). REPEAT (1): the reading
# steps (cat, ls -l, tar c) run that many times on each mount, their medians are printed.
set -euo pipefail

BUILD=${1:-build-release}
LEDRA_IMG=$(realpath "$BUILD/bin/ledra-img")
BIG_MB=${BIG_MB:-1024}
DIR_FILES=${DIR_FILES:-20000}
TREE_FILES=${TREE_FILES:-9000}
REPEAT=${REPEAT:-1}
RENAMES=${RENAMES:-500}

command -v fuse2fs >/dev/null || apt-get install -y -qq fuse2fs >/dev/null
[ -x "$LEDRA_IMG" ] || { echo "no ledra-img in $BUILD/bin" >&2; exit 1; }

WORK=$(mktemp -d /tmp/ledra-bench-XXXXXX)
MNT=$WORK/mnt
mkdir -p "$MNT"
cleanup() {
    mountpoint -q "$MNT" && umount "$MNT" 2>/dev/null || true
    [ -n "${LOOP:-}" ] && losetup -d "$LOOP" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
elapsed() { echo "$(now) - $1" | bc; }
median() {  # median COMMAND...: run REPEAT times with caches dropped, the median seconds
    local runs=() t
    for _ in $(seq 1 "$REPEAT"); do
        drop; t=$(now); "$@" > /dev/null; runs+=("$(elapsed "$t")")
    done
    printf '%s\n' "${runs[@]}" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# The base image: made by the kernel, so every mount reads the same bytes.
IMAGE_MB=$((BIG_MB + 512 + (DIR_FILES + TREE_FILES) / 64))
BASE=$WORK/base.img
truncate -s ${IMAGE_MB}M "$BASE"
mke2fs -F -q -t ext4 "$BASE"
LOOP=$(losetup -f --show "$BASE")
mount "$LOOP" "$MNT"
head -c ${BIG_MB}M /dev/urandom > "$MNT/big"
mkdir "$MNT/many"
(cd "$MNT/many" && seq -f "file-%06g" 1 "$DIR_FILES" | xargs touch)
mkdir "$MNT/tree"
(cd "$MNT/tree" && for d in $(seq 1 $((TREE_FILES / 100))); do
     mkdir "d$d"
     for f in $(seq 1 100); do head -c $(( (f * 37) % 8192 )) /dev/urandom > "d$d/f$f"; done
 done)
umount "$MNT"
losetup -d "$LOOP"
LOOP=
SOURCE=$WORK/source
mkdir "$SOURCE"
LOOP=$(losetup -f --show -r "$BASE")
mount -o ro "$LOOP" "$MNT"
cp -a "$MNT/tree" "$SOURCE/tree"
umount "$MNT"
losetup -d "$LOOP"
LOOP=

declare -A TIME PEAK
SERVER=

mount_with() {  # kind image
    case $1 in
    ledra)
        "$LEDRA_IMG" -w mount "$2" "$MNT" > "$WORK/ledra.out" &
        SERVER=$!
        while ! grep -q mounted "$WORK/ledra.out" 2>/dev/null; do sleep 0.1; done ;;
    fuse2fs)
        fuse2fs -f -o fakeroot "$2" "$MNT" &
        SERVER=$!
        while ! mountpoint -q "$MNT"; do sleep 0.1; done ;;
    kernel)
        LOOP=$(losetup -f --show "$2")
        mount "$LOOP" "$MNT"
        SERVER= ;;
    esac
}

unmount_with() {  # kind
    if [ -n "$SERVER" ]; then
        PEAK[$1]=$(awk '/VmHWM/ {print $2 " kB"}' /proc/$SERVER/status)
    fi
    umount "$MNT"
    if [ -n "$SERVER" ]; then wait "$SERVER" || true; fi
    if [ "$1" = kernel ]; then losetup -d "$LOOP"; LOOP=; fi
}

for kind in ledra fuse2fs kernel; do
    IMAGE=$WORK/$kind.img
    cp --sparse=always "$BASE" "$IMAGE"
    mount_with $kind "$IMAGE"
    TIME[$kind,cat]=$(median cat "$MNT/big")
    TIME[$kind,ls]=$(median ls -l "$MNT/many")
    # Through a pipe: GNU tar skips reading the files' data when it writes to /dev/null.
    TIME[$kind,tar]=$(median bash -c 'tar c -C "$1" tree | cat' tar "$MNT")
    drop; t=$(now); cp -a "$SOURCE/tree" "$MNT/copy"; sync; TIME[$kind,cp]=$(elapsed $t)
    # Milliseconds per rename, the directory's blocks read once before.
    drop; ls "$MNT/many" > /dev/null
    TIME[$kind,mv]=$(python3 - "$MNT/many" "$RENAMES" <<'PY'
import os, sys, time
folder, count = sys.argv[1], int(sys.argv[2])
start = time.perf_counter()
for i in range(1, count + 1):
    os.rename(os.path.join(folder, "file-%06d" % i), os.path.join(folder, "moved-%06d" % i))
print((time.perf_counter() - start) * 1000 / count)
PY
)
    unmount_with $kind
    e2fsck -fn "$IMAGE" > /dev/null || echo "warning: e2fsck found problems on the $kind image" >&2
done

printf "%-28s %10s %10s %10s %16s\n" "work" "ledra" "fuse2fs" "kernel" "fuse2fs/ledra"
for step in cat ls tar cp mv; do
    case $step in
    cat) what="cat ${BIG_MB} MiB file" ;;
    ls) what="ls -l of $DIR_FILES files" ;;
    tar) what="tar c of $TREE_FILES files" ;;
    cp) what="cp -a of $TREE_FILES files in" ;;
    mv) what="rename among $DIR_FILES (ms)" ;;
    esac
    l=${TIME[ledra,$step]} f=${TIME[fuse2fs,$step]} k=${TIME[kernel,$step]}
    unit=s; [ $step = mv ] && unit=m
    printf "%-28s %9.3f$unit %9.3f$unit %9.3f$unit %15.2fx\n" "$what" "$l" "$f" "$k" "$(echo "$f / $l" | bc -l)"
done
echo "peak memory: ledra-img ${PEAK[ledra]:-?}, fuse2fs ${PEAK[fuse2fs]:-?}; cat, ls, tar: median of $REPEAT"
