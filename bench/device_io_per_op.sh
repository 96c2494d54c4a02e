#!/bin/bash
# Counts the device reads and writes a running ledra-service makes per operation on its
# drive (the pread64 and pwrite64 calls on the disk image's descriptor, by strace attached
# to every thread of the service), for SMALL mkdirs in one folder, SMALL creates of a
# 4 KiB file in one folder, SMALL renames within a folder and into another one and SMALL
# unlinks, each followed by the volume's own write-back (WAIT seconds), on uncached drives (the
# default: O_DIRECT, as on Windows) and on cached ones (LEDRA_CACHED_DRIVES=1). Then a
# cat of a file of BIG_MB: the reads it takes and their mean size (the engine's read-ahead
# asks for 1 MiB at a time), and its time beside dd iflag=direct bs=1M of as many bytes of
# the image (the medium's limit; the load average is printed, the machine may be shared).
#
# Not a timed test: strace slows every call down, the counts are what it is for.
# Needs root, FUSE, strace and sfdisk. bench/device_io_per_op.sh [BUILD_DIR] (default
# build-rel). Sizes: SMALL (300), WAIT (7), BIG_MB (256).
set -euo pipefail

BUILD=$(realpath "${1:-build-rel}")
BIN=$BUILD/bin
SMALL=${SMALL:-300}
WAIT=${WAIT:-7}
BIG_MB=${BIG_MB:-256}
command -v strace > /dev/null || apt-get install -y -qq strace > /dev/null
for program in ledra-service ledractl; do
    [ -x "$BIN/$program" ] || { echo "no $program in $BIN" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/ledra-devio-XXXXXX)
SERVER=
TRACER=
cleanup() {
    [ -n "$TRACER" ] && kill -INT "$TRACER" 2> /dev/null || true
    [ -n "$SERVER" ] && { kill "$SERVER" 2> /dev/null || true; wait "$SERVER" 2> /dev/null || true; }
    rm -rf "$WORK"
}
trap cleanup EXIT

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-10s %-28s %10s %10s\n" drives work writes/op reads/op

for mode in uncached cached; do
    MACHINE=$WORK/machine
    mkdir -p "$MACHINE/bin" "$MACHINE/drives/C"
    disk=$WORK/disk.img
    size_mb=$((BIG_MB + 128))
    truncate -s $((size_mb + 2))M "$disk"
    echo "start=2048, size=$((size_mb * 2048)), type=83" | sfdisk -q "$disk"
    part=$WORK/part.img
    truncate -s ${size_mb}M "$part"
    mke2fs -F -q -t ext4 -O ^has_journal "$part"
    if [ $mode = uncached ]; then head -c ${BIG_MB}M /dev/urandom > "$WORK/big"; fi
    debugfs -w -R "write $WORK/big big" "$part" > /dev/null 2>&1
    dd if="$part" of="$disk" bs=1M seek=1 conv=sparse,notrunc status=none
    rm -f "$part"
    ln -sf "$BIN/ledra-service" "$MACHINE/bin/ledra-service"
    export LEDRA_MACHINE=$MACHINE
    "$BIN/ledractl" machine disks "$disk" > /dev/null
    "$BIN/ledractl" machine reg set 'SOFTWARE\Velmora Software\Ledra for Windows\service' AutoMount dword 1 > /dev/null
    if [ $mode = cached ]; then export LEDRA_CACHED_DRIVES=1; else unset LEDRA_CACHED_DRIVES; fi
    "$MACHINE/bin/ledra-service" > "$WORK/service.out" 2>&1 &
    SERVER=$!
    ROOT=
    for _ in $(seq 1 300); do
        for letter in D E F G; do
            mountpoint -q "$MACHINE/drives/$letter" 2> /dev/null && ROOT=$MACHINE/drives/$letter
        done
        [ -n "$ROOT" ] && break
        sleep 0.1
    done
    [ -n "$ROOT" ] || { echo "the service mounted nothing" >&2; cat "$WORK/service.out" >&2; exit 1; }
    sleep "$WAIT"
    head -c 4096 /dev/urandom > "$WORK/4k"

    # The descriptors of the disk image in the service.
    fds=$(for fd in /proc/$SERVER/fd/*; do if [ "$(readlink "$fd")" = "$disk" ]; then basename "$fd"; fi; done | tr "\n" " ")
    count() {  # work-name command...
        local name=$1
        shift
        local trace=$WORK/trace
        local args=()
        for task in /proc/$SERVER/task/*; do args+=(-p "${task##*/}"); done
        strace -f -qq -e trace=pread64,pwrite64 -o "$trace" "${args[@]}" 2> /dev/null &
        TRACER=$!
        sleep 1
        "$@"
        sleep "$WAIT"
        kill -INT "$TRACER"
        wait "$TRACER" 2> /dev/null || true
        TRACER=
        local writes=0 reads=0 bytes=0
        for fd in $fds; do
            writes=$((writes + $(grep -c "pwrite64($fd," "$trace" || true)))
            reads=$((reads + $(grep -c "pread64($fd," "$trace" || true)))
            bytes=$((bytes + $(grep "pread64($fd," "$trace" | sed -n 's/.*= \([0-9]*\)$/\1/p' | paste -sd+ | bc || echo 0)))
        done
        if [ "$name" = cat ]; then
            printf "%-10s %-28s %10s %10s  (%s KiB per read)\n" $mode "cat of $BIG_MB MiB" "$writes" "$reads" \
                "$([ $reads -gt 0 ] && echo $((bytes / reads / 1024)) || echo 0)"
        else
            printf "%-10s %-28s %10s %10s\n" $mode "$name" "$(echo "scale=2; $writes / $SMALL" | bc)" \
                "$(echo "scale=2; $reads / $SMALL" | bc)"
        fi
    }
    mkdir "$ROOT/m" "$ROOT/c" "$ROOT/r" "$ROOT/r2"
    for i in $(seq 1 "$SMALL"); do : > "$ROOT/r/f$i"; done
    sleep "$WAIT"
    count "$SMALL mkdir" bash -c "for i in \$(seq 1 $SMALL); do mkdir $ROOT/m/d\$i; done"
    count "$SMALL create+write 4 KiB" bash -c "for i in \$(seq 1 $SMALL); do cp $WORK/4k $ROOT/c/f\$i; done"
    count "$SMALL rename in a folder" bash -c "for i in \$(seq 1 $SMALL); do mv $ROOT/r/f\$i $ROOT/r/g\$i; done"
    count "$SMALL rename across" bash -c "for i in \$(seq 1 $SMALL); do mv $ROOT/r/g\$i $ROOT/r2/g\$i; done"
    count "$SMALL unlink" bash -c "for i in \$(seq 1 $SMALL); do rm $ROOT/r2/g\$i; done"
    sync; echo 3 > /proc/sys/vm/drop_caches
    count cat bash -c "cat $ROOT/big > /dev/null"
    # Timed, without strace: the cat again after the caches are dropped (the engine's own
    # window is only 1 MiB), and dd of as many bytes of the image, direct.
    sync; echo 3 > /proc/sys/vm/drop_caches
    start=$(date +%s.%N); cat "$ROOT/big" > /dev/null; cat_s=$(echo "$(date +%s.%N) - $start" | bc)
    start=$(date +%s.%N)
    dd if="$disk" of=/dev/null bs=1M count=$BIG_MB skip=64 iflag=direct status=none
    dd_s=$(echo "$(date +%s.%N) - $start" | bc)
    printf "%-10s %-28s %10s s  (dd iflag=direct bs=1M: %s s)\n" $mode "cold cat of $BIG_MB MiB" "$cat_s" "$dd_s"
    kill -TERM "$SERVER"
    wait "$SERVER" || true
    SERVER=
    rm -rf "$MACHINE" "$disk"
    unset LEDRA_MACHINE
done
rm -f "$WORK/big"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
