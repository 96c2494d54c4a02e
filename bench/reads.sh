#!/bin/bash
# Reads and listings at scale, the same work on one file system in one run through:
#   service  a running ledra-service's drive folder (the path users take)
#   ledra    ledra-img mount (the service's mount thread and callbacks on FUSE)
#   fuse2fs  fuse2fs
#   kernel   the kernel's ext4 driver on a loop device
# The work, each step run once untimed before it is timed (warm caches):
#   cat of a BIG_MB file; RANDOM_READS random 4 KiB reads in a RANDOM_MB file (the same
#   offsets each time); ls -l of a directory of LIST_FILES entries.
# Then ledra-img ls -l against debugfs ls -l of directories of SMALL_FILES and LIST_FILES
# entries, caches dropped before each run, with the growth from the small one to the large.
# Each time is the median of REPEAT runs (default 3).
#
# Needs root (loop devices, drop_caches), FUSE, fuse2fs (installed when missing), python3.
# Use a release build: bench/reads.sh [BUILD_DIR]   (default: build-release)
set -euo pipefail

BUILD=${1:-build-release}
BIN=$(realpath "$BUILD/bin")
BIG_MB=${BIG_MB:-1024}
RANDOM_MB=${RANDOM_MB:-2048}
RANDOM_READS=${RANDOM_READS:-4000}
LIST_FILES=${LIST_FILES:-200000}
SMALL_FILES=${SMALL_FILES:-20000}
REPEAT=${REPEAT:-3}
KEY='SOFTWARE\Velmora Software\Ledra for Windows\service'

command -v fuse2fs >/dev/null || apt-get install -y -qq fuse2fs >/dev/null
for tool in ledra-img ledra-service ledractl; do
    [ -x "$BIN/$tool" ] || { echo "no $tool in $BUILD/bin" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/ledra-reads-XXXXXX)
MNT=$WORK/mnt
MACHINE=$WORK/machine
mkdir -p "$MNT" "$MACHINE"
SERVICE_PID=
cleanup() {
    if [ -n "$SERVICE_PID" ]; then kill -TERM "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
    mountpoint -q "$MNT" && umount "$MNT" 2>/dev/null || true
    [ -n "${LOOP:-}" ] && losetup -d "$LOOP" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
elapsed() { echo "$(now) - $1" | bc; }
median() {  # median warm|cold COMMAND...: the median seconds of REPEAT runs
    local how=$1 runs=() t
    shift
    [ "$how" = warm ] && "$@" > /dev/null
    for _ in $(seq 1 "$REPEAT"); do
        [ "$how" = cold ] && drop
        t=$(now); "$@" > /dev/null; runs+=("$(elapsed "$t")")
    done
    printf '%s\n' "${runs[@]}" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
random_reads() {  # random_reads FILE: RANDOM_READS reads of 4 KiB at the same random offsets
    python3 - "$1" "$RANDOM_READS" <<'EOF'
import os, random, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
pages = os.fstat(fd).st_size // 4096
rng = random.Random(33)
for _ in range(int(sys.argv[2])):
    if len(os.pread(fd, 4096, rng.randrange(pages) * 4096)) != 4096:
        sys.exit("short read")
EOF
}

# The file system, made by the kernel; the service reads it as the partition of a GPT
# disk, every other path as the image itself (the same bytes).
FS=$WORK/fs.img
FS_MB=$((BIG_MB + RANDOM_MB + (LIST_FILES + SMALL_FILES) / 128 + 512))
truncate -s ${FS_MB}M "$FS"
mke2fs -F -q -t ext4 -N $((LIST_FILES + SMALL_FILES + 10000)) "$FS"
LOOP=$(losetup -f --show "$FS")
mount "$LOOP" "$MNT"
head -c ${BIG_MB}M /dev/urandom > "$MNT/big"
head -c ${RANDOM_MB}M /dev/urandom > "$MNT/random"
mkdir "$MNT/many" "$MNT/small"
(cd "$MNT/many" && seq -f "file-%07g" 1 "$LIST_FILES" | xargs touch)
(cd "$MNT/small" && seq -f "file-%07g" 1 "$SMALL_FILES" | xargs touch)
umount "$MNT"
losetup -d "$LOOP"
LOOP=
DISK=$WORK/disk.img
truncate -s $((FS_MB + 2))M "$DISK"
sgdisk -o -n 1:2048:+${FS_MB}M -t 1:8300 "$DISK" > /dev/null
dd if="$FS" of="$DISK" bs=1M seek=1 conv=notrunc,sparse status=none

declare -A TIME PEAK
SERVER=

mount_with() {  # kind: the folder where the volume is served
    case $1 in
    service)
        LEDRA_MACHINE=$MACHINE "$BIN/ledractl" machine disks "$DISK" > /dev/null
        LEDRA_MACHINE=$MACHINE "$BIN/ledractl" machine reg set "$KEY" AutoMount dword 1 > /dev/null
        (cd "$WORK" && LEDRA_MACHINE=$MACHINE exec "$BIN/ledra-service" > "$WORK/service.out" 2>&1) &
        SERVICE_PID=$! SERVER=$SERVICE_PID
        for _ in $(seq 600); do [ -e "$MACHINE/drives/D/big" ] && break; sleep 0.1; done
        [ -e "$MACHINE/drives/D/big" ] || { cat "$WORK/service.out" >&2; exit 1; }
        FOLDER=$MACHINE/drives/D ;;
    ledra)
        "$BIN/ledra-img" mount "$FS" "$MNT" > "$WORK/ledra.out" &
        SERVER=$!
        while ! grep -q mounted "$WORK/ledra.out" 2>/dev/null; do sleep 0.1; done
        FOLDER=$MNT ;;
    fuse2fs)
        fuse2fs -f -o ro,fakeroot "$FS" "$MNT" &
        SERVER=$!
        while ! mountpoint -q "$MNT"; do sleep 0.1; done
        FOLDER=$MNT ;;
    kernel)
        LOOP=$(losetup -f --show -r "$FS")
        mount -o ro "$LOOP" "$MNT"
        SERVER=
        FOLDER=$MNT ;;
    esac
}

unmount_with() {  # kind
    [ -n "$SERVER" ] && PEAK[$1]=$(awk '/VmHWM/ {print $2 / 1024 " MiB"}' /proc/$SERVER/status)
    case $1 in
    service)
        kill -TERM "$SERVICE_PID"
        wait "$SERVICE_PID" || true
        SERVICE_PID= ;;
    kernel)
        umount "$MNT"
        losetup -d "$LOOP"
        LOOP= ;;
    *)
        umount "$MNT"
        wait "$SERVER" || true ;;
    esac
}

KINDS="service ledra fuse2fs kernel"
for kind in $KINDS; do
    drop
    mount_with $kind
    TIME[$kind,cat]=$(median warm cat "$FOLDER/big")
    TIME[$kind,random]=$(median warm random_reads "$FOLDER/random")
    TIME[$kind,ls]=$(median warm ls -l "$FOLDER/many")
    unmount_with $kind
done
e2fsck -fn "$FS" > /dev/null || echo "warning: e2fsck found problems on the image" >&2

# ledra-img and debugfs on the image itself, cold.
for dir in small many; do
    TIME[img,$dir]=$(median cold "$BIN/ledra-img" ls -l "$FS" /$dir)
    TIME[debugfs,$dir]=$(median cold debugfs -R "ls -l /$dir" "$FS")
done

printf '%-34s %9s %9s %9s %9s   %s\n' work service ledra fuse2fs kernel "ledra: fuse2fs/ledra kernel/ledra"
for step in cat random ls; do
    case $step in
    cat) what="cat ${BIG_MB} MiB, warm" ;;
    random) what="${RANDOM_READS} random 4 KiB in ${RANDOM_MB} MiB" ;;
    ls) what="ls -l of $LIST_FILES entries, warm" ;;
    esac
    s=${TIME[service,$step]} l=${TIME[ledra,$step]} f=${TIME[fuse2fs,$step]} k=${TIME[kernel,$step]}
    printf '%-34s %8.3fs %8.3fs %8.3fs %8.3fs   %.2f %.2f\n' "$what" "$s" "$l" "$f" "$k" \
        "$(echo "$f / $l" | bc -l)" "$(echo "$k / $l" | bc -l)"
done
printf '%-34s %9s %9s %9s\n' "" ledra-img debugfs debugfs/ledra-img
for dir in small many; do
    n=$([ $dir = small ] && echo "$SMALL_FILES" || echo "$LIST_FILES")
    i=${TIME[img,$dir]} d=${TIME[debugfs,$dir]}
    printf '%-34s %8.3fs %8.3fs %9.2f\n' "ledra-img ls -l of $n, cold" "$i" "$d" "$(echo "$d / $i" | bc -l)"
done
printf 'growth %s to %s entries: ledra-img %.1fx, debugfs %.1fx\n' "$SMALL_FILES" "$LIST_FILES" \
    "$(echo "${TIME[img,many]} / ${TIME[img,small]}" | bc -l)" "$(echo "${TIME[debugfs,many]} / ${TIME[debugfs,small]}" | bc -l)"
echo "peak memory: service ${PEAK[service]:-?}, ledra-img ${PEAK[ledra]:-?}, fuse2fs ${PEAK[fuse2fs]:-?}; medians of $REPEAT"
echo "goals: warm cat and random reads no slower than fuse2fs and within 2x of the kernel;"
echo "       ls -l within 2x of the kernel; ledra-img ls -l no slower than debugfs, growth at most 11x"
