#!/bin/bash
# Reads and listings at scale, the same work on one file system in one run through:
#   service  a running ledra-service's drive folder (the path users take)
#   ledra    ledra-img mount (the service's mount thread and callbacks on FUSE)
#   fuse2fs  fuse2fs
#   kernel   the kernel's ext4 driver on a loop device
# The work, each step run once untimed before it is timed (warm caches):
#   cat of a BIG_MB file; RANDOM_READS random 4 KiB reads in a RANDOM_MB file (the same
#   offsets each time, timed inside the reading process); the same number of reads at
#   offsets of each run's own, which the mount has not read yet (the image itself stays in
#   the host's page cache: what is timed is the work of each file system per read);
#   ls -l of a directory of LIST_FILES entries.
# Then ledra-img ls -l against debugfs ls -l of directories of SMALL_FILES and LIST_FILES
# entries, caches dropped before each run, with the growth from the small one to the large.
# Each time is the median of REPEAT runs (default 3).
#
# fuse2fs's ls -l is given up after LS_LIMIT seconds (default 300) and shown as more.
# Needs root (loop devices, drop_caches), FUSE, fuse2fs (installed when missing), python3.
# Use a release build: bench/reads.sh [BUILD_DIR]   (default: build-rel)
set -euo pipefail

source "$(dirname "$(realpath "$0")")/lib.sh"
BUILD=${1:-build-rel}
BIN=$(realpath "$BUILD/bin")
BENCH_BIN=$BIN
BIG_MB=${BIG_MB:-1024}
RANDOM_MB=${RANDOM_MB:-2048}
RANDOM_READS=${RANDOM_READS:-4000}
LIST_FILES=${LIST_FILES:-200000}
SMALL_FILES=${SMALL_FILES:-20000}
REPEAT=${REPEAT:-3}
LS_LIMIT=${LS_LIMIT:-300}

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

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
now() { date +%s.%N; }
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
elapsed() { echo "$(now) - $1" | bc; }
median() {  # median warm|cold COMMAND...: the median seconds of REPEAT runs
    local how=$1 runs=() t
    shift
    [ "$how" = warm ] && "$@" > /dev/null  # "again": warmed already
    for _ in $(seq 1 "$REPEAT"); do
        [ "$how" = cold ] && drop
        t=$(now); "$@" > /dev/null; runs+=("$(elapsed "$t")")
    done
    printf '%s\n' "${runs[@]}" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
random_reads() {  # random_reads FILE SEED: the seconds of RANDOM_READS reads of 4 KiB at random
    # offsets (the same for the same seed), timed inside the one process: the start of
    # an interpreter would take longer than the reads on a busy machine.
    python3 - "$1" "$RANDOM_READS" "$2" <<'EOF'
import os, random, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
pages = os.fstat(fd).st_size // 4096
rng = random.Random(int(sys.argv[3]))
offsets = [rng.randrange(pages) * 4096 for _ in range(int(sys.argv[2]))]
started = time.monotonic()
for offset in offsets:
    if len(os.pread(fd, 4096, offset)) != 4096:
        sys.exit("short read")
print(time.monotonic() - started)
EOF
}
median_of() {  # median_of COMMAND...: the median of what REPEAT runs print (their seconds)
    local runs=()
    for run in $(seq 1 "$REPEAT"); do runs+=("$("$@" "$run")"); done
    printf '%s\n' "${runs[@]}" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
warm_random() {  # warm_random FILE RUN: the offsets of the untimed run before
    random_reads "$1" 33
}
fresh_random() {  # fresh_random FILE RUN: offsets of the run's own, not read through this mount yet
    random_reads "$1" $((1000 + $2))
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

declare -A TIME PEAK OVER
SERVER=

mount_with() {  # kind: the folder where the volume is served
    case $1 in
    service)
        bench_service_start "$MACHINE" "$DISK" 0
        SERVICE_PID=$SERVICE SERVER=$SERVICE
        FOLDER=$DRIVE ;;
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
        bench_service_stop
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
    random_reads "$FOLDER/random" 33 > /dev/null
    TIME[$kind,random]=$(median_of warm_random "$FOLDER/random")
    # The image the kind reads, whole in the host's page cache.
    if [ $kind = service ]; then cat "$DISK" > /dev/null; else cat "$FS" > /dev/null; fi
    TIME[$kind,fresh]=$(median_of fresh_random "$FOLDER/random")
    # fuse2fs looks each listed name up on its own, slower the larger the directory: its
    # listing is given up after LS_LIMIT seconds and shown as more than that.
    if timeout "$LS_LIMIT" ls -l "$FOLDER/many" > /dev/null; then
        TIME[$kind,ls]=$(median again ls -l "$FOLDER/many")
    else
        TIME[$kind,ls]=$LS_LIMIT OVER[$kind]=">"
    fi
    unmount_with $kind
done
e2fsck -fn "$FS" > /dev/null || echo "warning: e2fsck found problems on the image" >&2

# ledra-img and debugfs on the image itself, cold.
for dir in small many; do
    TIME[img,$dir]=$(median cold "$BIN/ledra-img" ls -l "$FS" /$dir)
    TIME[debugfs,$dir]=$(median cold debugfs -R "ls -l /$dir" "$FS")
done

printf '%-34s %9s %9s %9s %9s   %s\n' work service ledra fuse2fs kernel "ledra: fuse2fs/ledra kernel/ledra"
for step in cat random fresh ls; do
    case $step in
    cat) what="cat ${BIG_MB} MiB, warm" ;;
    random) what="${RANDOM_READS} random 4 KiB in ${RANDOM_MB} MiB" ;;
    fresh) what="  the same, new offsets" ;;
    ls) what="ls -l of $LIST_FILES entries, warm" ;;
    esac
    s=${TIME[service,$step]} l=${TIME[ledra,$step]} f=${TIME[fuse2fs,$step]} k=${TIME[kernel,$step]}
    over=
    [ $step = ls ] && over=${OVER[fuse2fs]:-}
    printf '%-34s %8.3fs %8.3fs %9s %8.3fs   %s%.2f %.2f\n' "$what" "$s" "$l" "$over$(printf %.3fs "$f")" "$k" \
        "$over" "$(echo "$f / $l" | bc -l)" "$(echo "$k / $l" | bc -l)"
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
echo "load before $LOAD_BEFORE, after $(cut -d' ' -f1-3 /proc/loadavg)"
echo "goals: warm cat and random reads no slower than fuse2fs and within 2x of the kernel;"
echo "       ls -l within 2x of the kernel; ledra-img ls -l no slower than debugfs, growth at most 11x"
