#!/bin/bash
# Counts the device reads, writes and flushes a running ledra-service makes per operation
# on its drive (the pread64, pwrite64 and fdatasync calls on the disk image's descriptors,
# by strace attached to every thread of the service), for SMALL mkdirs in one folder, SMALL
# creates of a 4 KiB file in one folder, SMALL renames within a folder and into another
# one, SMALL unlinks and TX sqlite3 transactions (one INSERT each, in its default rollback
# journal; per transaction), each followed by the volume's own write-back (WAIT seconds), on
# uncached drives (the default: O_DIRECT, as on Windows) and on cached ones
# (LEDRA_CACHED_DRIVES=1). Then a cat of a file of BIG_MB: the reads it takes and their
# mean size, and its time cold beside dd iflag=direct bs=1M of the same bytes of the disk
# image (the medium's limit). The machine and the load average are printed: the machine
# may be shared.
#
# The goal on uncached drives: at most 0.2 device writes per operation for the mkdirs and
# the creates; each of those rows says whether it is met.
#
# Not a timed test: strace slows every call down, the counts are what it is for.
# Knobs (environment): SMALL operations per row (300); TX transactions (100); WAIT seconds for the write-back
# after each row (7; the volume writes back within 5 s); BIG_MB of the file the cat reads
# (256). With the defaults a run takes about four minutes.
# Needs root, FUSE, strace, sqlite3 and sfdisk. bench/device_io_per_op.sh [BUILD_DIR] (default
# build-rel).
set -euo pipefail

HERE=$(dirname "$(realpath "$0")")
source "$HERE/lib.sh"
BUILD=$(realpath "${1:-build-rel}")
BIN=$BUILD/bin
BENCH_BIN=$BIN
SMALL=${SMALL:-300}
TX=${TX:-100}
WAIT=${WAIT:-7}
BIG_MB=${BIG_MB:-256}
command -v strace > /dev/null || apt-get install -y -qq strace > /dev/null
command -v sqlite3 > /dev/null || apt-get install -y -qq sqlite3 > /dev/null
for program in ledra-service ledractl; do
    [ -x "$BIN/$program" ] || { echo "no $program in $BIN" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/ledra-devio-XXXXXX)
SERVICE=
TRACER=
cleanup() {
    [ -n "$TRACER" ] && kill -INT "$TRACER" 2> /dev/null || true
    bench_service_stop
    rm -rf "$WORK"
}
trap cleanup EXIT

bench_machine "$WORK"
echo "load average before: $(bench_load)"
printf "%-10s %-28s %10s %10s %10s\n" drives work writes/op reads/op flushes/op

for mode in uncached cached; do
    MACHINE=$WORK/machine
    disk=$WORK/disk.img
    part=$WORK/part.img
    truncate -s $((BIG_MB + 128))M "$part"
    mke2fs -F -q -t ext4 -O ^has_journal "$part"
    if [ $mode = uncached ]; then head -c ${BIG_MB}M /dev/urandom > "$WORK/big"; fi
    debugfs -w -R "write $WORK/big big" "$part" > /dev/null 2>&1
    runs=$(bench_file_runs "$part" /big)
    bench_disk "$part" "$disk"
    rm -f "$part"
    bench_service_start "$MACHINE" "$disk" "$([ $mode = cached ] && echo 1 || echo 0)"
    SERVER=$SERVICE
    ROOT=$DRIVE
    sleep "$WAIT"
    head -c 4096 /dev/urandom > "$WORK/4k"

    # The descriptors of the disk image in the service.
    fds=$(for fd in /proc/$SERVER/fd/*; do if [ "$(readlink "$fd")" = "$disk" ]; then basename "$fd"; fi; done | tr "\n" " ")
    count() {  # work-name command... (per: the operations to divide by, SMALL unless set)
        local per=${per:-$SMALL}
        local name=$1
        shift
        local trace=$WORK/trace
        local args=()
        for task in /proc/$SERVER/task/*; do args+=(-p "${task##*/}"); done
        # A file per thread (-ff): reads that run beside each other on other threads then
        # leave no call split into an unfinished and a resumed line.
        rm -f "$trace" "$trace".*
        strace -ff -qq -e trace=pread64,pwrite64,fdatasync,fsync -o "$trace" "${args[@]}" 2> /dev/null &
        TRACER=$!
        sleep 1
        "$@"
        sleep "$WAIT"
        kill -INT "$TRACER"
        wait "$TRACER" 2> /dev/null || true
        TRACER=
        cat "$trace".* > "$trace" 2> /dev/null || true
        local writes=0 reads=0 bytes=0 flushes=0
        for fd in $fds; do
            flushes=$((flushes + $(grep -Ec "f(data)?sync\($fd\)" "$trace" || true)))
            writes=$((writes + $(grep -c "pwrite64($fd," "$trace" || true)))
            reads=$((reads + $(grep -c "pread64($fd," "$trace" || true)))
            bytes=$((bytes + $(grep "pread64($fd," "$trace" | sed -n 's/.*= \([0-9]*\)$/\1/p' | paste -sd+ | bc || echo 0)))
        done
        if [ "$name" = cat ]; then
            printf "%-10s %-28s %10s %10s %10s  (%s KiB per read)\n" $mode "cat of $BIG_MB MiB" "$writes" "$reads" \
                "$flushes" "$([ $reads -gt 0 ] && echo $((bytes / reads / 1024)) || echo 0)"
        else
            local goal=
            case $mode,$name in
            uncached,*mkdir | uncached,*create*)
                goal="  writes/op <= 0.2: $([ "$(echo "$writes <= 0.2 * $SMALL" | bc)" = 1 ] && echo met || echo missed)" ;;
            esac
            printf "%-10s %-28s %10.2f %10.2f %10.2f%s\n" $mode "$name" "$(echo "$writes / $per" | bc -l)" \
                "$(echo "$reads / $per" | bc -l)" "$(echo "$flushes / $per" | bc -l)" "$goal"
        fi
    }
    mkdir "$ROOT/m" "$ROOT/c" "$ROOT/r" "$ROOT/r2"
    for i in $(seq 1 "$SMALL"); do : > "$ROOT/r/f$i"; done
    sleep "$WAIT"
    count "$SMALL mkdir" bash -c "for i in \$(seq 1 $SMALL); do mkdir $ROOT/m/d\$i; done"
    count "$SMALL create+write 4 KiB" bash -c "for i in \$(seq 1 $SMALL); do cp $WORK/4k $ROOT/c/f\$i; done"
    count "$SMALL rename in a folder" bash -c "for i in \$(seq 1 $SMALL); do mv $ROOT/r/f\$i $ROOT/r/g\$i; done"
    count "$SMALL rename across" bash -c "for i in \$(seq 1 $SMALL); do mv $ROOT/r/g\$i $ROOT/r2/g\$i; done"
    count "$SMALL unlink" bash -c "for i in \$(seq 1 $SMALL); do rm $ROOT/c/f\$i; done"
    sqlite3 "$ROOT/db" "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);"
    sleep "$WAIT"
    for i in $(seq 1 "$TX"); do echo "INSERT INTO t (v) VALUES ('row $i');"; done > "$WORK/inserts.sql"
    per=$TX count "$TX sqlite3 transactions" bash -c "sqlite3 $ROOT/db < $WORK/inserts.sql"
    bench_drop
    count cat bash -c "cat $ROOT/big > /dev/null"
    # Timed, without strace: the cat again after the caches are dropped, and dd of the
    # same bytes of the disk image (the file's runs), direct.
    bench_drop
    start=$(bench_now); cat "$ROOT/big" > /dev/null; cat_s=$(bench_elapsed "$start")
    bench_drop
    start=$(bench_now); bench_dd_runs "$disk" "$BENCH_PARTITION_OFFSET" "$runs"; dd_s=$(bench_elapsed "$start")
    printf "%-10s %-28s %9.3fs  (dd iflag=direct bs=1M of the same bytes: %.3f s)\n" $mode "cold cat of $BIG_MB MiB" \
        "$cat_s" "$dd_s"
    bench_service_stop
    SERVER=
    rm -rf "$MACHINE" "$MACHINE.out" "$disk"
done
rm -f "$WORK/big"
echo "load average after: $(bench_load)"
