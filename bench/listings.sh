#!/bin/bash
# Listings of big directories, the same directories of one file system in one run:
#   ls -f (names alone, no stat) and ls -l through a running ledra-service's drive folder
#   (service), ledra-img mount
#   (ledra), the kernel's ext4 driver on a loop device (kernel) and, when KINDS names it,
#   fuse2fs (slow at these sizes: minutes for 200,000 entries). Each run mounts afresh
#   with the caches dropped and times the first ls -l of each directory, then a second
#   one (warm); ls -f is timed the same way in mounts of its own, with the peak memory
#   of the serving process (VmHWM) after it.
#   ledra-img ls -l against debugfs ls -l on the image, caches dropped before each run,
#   with the growth from each size to the next.
# Each time is the median of REPEAT runs (default 3). The directories hold SIZES empty
# files each (default "20000 200000 1000000"), made by bench/make_dirs.sh.
#
# Needs root (loop devices, drop_caches), FUSE, python3, bc, sgdisk. Use a release
# build: bench/listings.sh [BUILD_DIR]   (default: build-rel)
set -euo pipefail

BUILD=${1:-build-rel}
BIN=$(realpath "$BUILD/bin")
HERE=$(dirname "$(realpath "$0")")
source "$HERE/lib.sh"
BENCH_BIN=$BIN
SIZES=${SIZES:-"20000 200000 1000000"}
REPEAT=${REPEAT:-3}
KINDS=${KINDS:-"service ledra kernel"}

for tool in ledra-img ledra-service ledractl; do
    [ -x "$BIN/$tool" ] || { echo "no $tool in $BUILD/bin" >&2; exit 1; }
done
case " $KINDS " in *" fuse2fs "*) command -v fuse2fs > /dev/null || apt-get install -y -qq fuse2fs > /dev/null ;; esac

WORK=$(mktemp -d /tmp/ledra-listings-XXXXXX)
MNT=$WORK/mnt
MACHINE=$WORK/machine
mkdir -p "$MNT" "$MACHINE"
SERVER=
LOOP=
cleanup() {
    if [ -n "$SERVER" ]; then kill -TERM "$SERVER" 2> /dev/null || true; wait "$SERVER" 2> /dev/null || true; fi
    mountpoint -q "$MNT" && umount "$MNT" 2> /dev/null || true
    [ -n "$LOOP" ] && losetup -d "$LOOP" 2> /dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
elapsed() { echo "$(now) - $1" | bc; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
timed() {  # timed COMMAND...: its seconds
    local t
    t=$(now)
    "$@" > /dev/null
    elapsed "$t"
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
FS=$WORK/fs.img
t=$(now)
# shellcheck disable=SC2086
"$HERE/make_dirs.sh" "$FS" $SIZES
echo "image made in $(printf '%.1f' "$(elapsed "$t")") s"
FS_MB=$(($(stat -c %s "$FS") / 1048576))
DISK=$WORK/disk.img
truncate -s $((FS_MB + 2))M "$DISK"
sgdisk -o -n 1:2048:+${FS_MB}M -t 1:8300 "$DISK" > /dev/null
dd if="$FS" of="$DISK" bs=1M seek=1 conv=notrunc,sparse status=none

mount_with() {  # kind: FOLDER is where the volume is served
    case $1 in
    service)
        bench_service_start "$MACHINE" "$DISK" 0
        SERVER=$SERVICE
        FOLDER=$DRIVE ;;
    ledra)
        "$BIN/ledra-img" mount "$FS" "$MNT" > "$WORK/ledra.out" &
        SERVER=$!
        while ! grep -q mounted "$WORK/ledra.out" 2> /dev/null; do sleep 0.1; done
        FOLDER=$MNT ;;
    fuse2fs)
        fuse2fs -f -o ro,fakeroot "$FS" "$MNT" > /dev/null 2>&1 &
        SERVER=$!
        while ! mountpoint -q "$MNT"; do sleep 0.1; done
        FOLDER=$MNT ;;
    kernel)
        LOOP=$(losetup -f --show -r "$FS")
        mount -o ro "$LOOP" "$MNT"
        FOLDER=$MNT ;;
    esac
}

declare -A RUNS TIME PEAK
unmount_with() {  # kind: LAST_PEAK is the server's peak memory (empty for the kernel)
    LAST_PEAK=
    [ -n "$SERVER" ] && LAST_PEAK=$(awk '/VmHWM/ {printf "%.0f MiB", $2 / 1024}' /proc/$SERVER/status)
    case $1 in
    service) bench_service_stop ;;
    kernel) umount "$MNT"; losetup -d "$LOOP"; LOOP= ;;
    *) umount "$MNT"; wait "$SERVER" || true ;;
    esac
    SERVER=
}

declare -A NAMES_PEAK
for kind in $KINDS; do
    for _ in $(seq 1 "$REPEAT"); do
        drop
        mount_with "$kind"
        for size in $SIZES; do
            RUNS[$kind,names,$size]+="$(timed ls -f "$FOLDER/d$size") "
            RUNS[$kind,names-warm,$size]+="$(timed ls -f "$FOLDER/d$size") "
        done
        unmount_with "$kind"
        [ -n "$LAST_PEAK" ] && NAMES_PEAK[$kind]=$LAST_PEAK
    done
    for _ in $(seq 1 "$REPEAT"); do
        drop
        mount_with "$kind"
        for size in $SIZES; do
            RUNS[$kind,first,$size]+="$(timed ls -l "$FOLDER/d$size") "
            RUNS[$kind,warm,$size]+="$(timed ls -l "$FOLDER/d$size") "
        done
        unmount_with "$kind"
        [ -n "$LAST_PEAK" ] && PEAK[$kind]=$LAST_PEAK
    done
    for size in $SIZES; do
        for how in names names-warm first warm; do
            # shellcheck disable=SC2086
            TIME[$kind,$how,$size]=$(printf '%s\n' ${RUNS[$kind,$how,$size]} | median)
        done
    done
done
e2fsck -fn "$FS" > /dev/null 2>&1 || echo "warning: e2fsck found problems on the image" >&2

for size in $SIZES; do
    runs=() peer=()
    for _ in $(seq 1 "$REPEAT"); do
        drop
        runs+=("$(timed "$BIN/ledra-img" ls -l "$FS" /d$size)")
        drop
        peer+=("$(timed debugfs -R "ls -l /d$size" "$FS" 2> /dev/null)")
    done
    TIME[img,$size]=$(printf '%s\n' "${runs[@]}" | median)
    TIME[debugfs,$size]=$(printf '%s\n' "${peer[@]}" | median)
done

printf '%-28s' "ls -f of"
for kind in $KINDS; do printf ' %10s %10s' "$kind" "(warm)"; done
printf '   %s\n' "kind/kernel, first and warm"
for size in $SIZES; do
    printf '%-28s' "$size entries"
    for kind in $KINDS; do printf ' %9.3fs %9.3fs' "${TIME[$kind,names,$size]}" "${TIME[$kind,names-warm,$size]}"; done
    printf '  '
    for kind in $KINDS; do
        [ "$kind" = kernel ] && continue
        case " $KINDS " in *" kernel "*)
            printf ' %s %.2f %.2f' "$kind" "$(echo "${TIME[$kind,names,$size]} / ${TIME[kernel,names,$size]}" | bc -l)" \
                "$(echo "${TIME[$kind,names-warm,$size]} / ${TIME[kernel,names-warm,$size]}" | bc -l)" ;;
        esac
    done
    printf '\n'
done
printf 'peak memory after ls -f:'
for kind in $KINDS; do [ -n "${NAMES_PEAK[$kind]:-}" ] && printf ' %s %s' "$kind" "${NAMES_PEAK[$kind]}"; done
printf '\n'
printf '%-28s' "ls -l of"
for kind in $KINDS; do printf ' %10s %10s' "$kind" "(warm)"; done
printf '   %s\n' "kernel/kind, first and warm"
for size in $SIZES; do
    printf '%-28s' "$size entries"
    for kind in $KINDS; do printf ' %9.3fs %9.3fs' "${TIME[$kind,first,$size]}" "${TIME[$kind,warm,$size]}"; done
    printf '  '
    for kind in $KINDS; do
        [ "$kind" = kernel ] && continue
        case " $KINDS " in *" kernel "*)
            printf ' %s %.2f %.2f' "$kind" "$(echo "${TIME[kernel,first,$size]} / ${TIME[$kind,first,$size]}" | bc -l)" \
                "$(echo "${TIME[kernel,warm,$size]} / ${TIME[$kind,warm,$size]}" | bc -l)" ;;
        esac
    done
    printf '\n'
done
printf '%-28s %10s %10s %10s\n' "cold" ledra-img debugfs debugfs/ledra-img
previous=
for size in $SIZES; do
    printf '%-28s %9.3fs %9.3fs %10.2f\n' "ls -l of $size entries" "${TIME[img,$size]}" "${TIME[debugfs,$size]}" \
        "$(echo "${TIME[debugfs,$size]} / ${TIME[img,$size]}" | bc -l)"
    if [ -n "$previous" ]; then
        printf '  growth from %s: ledra-img %.1fx, debugfs %.1fx (%.0fx the entries)\n' "$previous" \
            "$(echo "${TIME[img,$size]} / ${TIME[img,$previous]}" | bc -l)" \
            "$(echo "${TIME[debugfs,$size]} / ${TIME[debugfs,$previous]}" | bc -l)" "$(echo "$size / $previous" | bc -l)"
    fi
    previous=$size
done
printf 'peak memory:'
for kind in $KINDS; do [ -n "${PEAK[$kind]:-}" ] && printf ' %s %s' "$kind" "${PEAK[$kind]}"; done
printf '; medians of %s; load before %s, after %s\n' "$REPEAT" "$LOAD_BEFORE" "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "goals: ls -f of 1,000,000 through service within 2x of the kernel (first), the service's peak"
echo "       memory under 64 MiB with two volumes mounted whatever is listed;"
echo "       ls -l of 200,000 through service and ledra within 2x of the kernel, first and warm;"
echo "       ledra-img ls -l no slower than debugfs at any size, growth 20,000 to 200,000 at most 11x"
