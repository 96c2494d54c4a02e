# shellcheck shell=bash
# Shared parts of the benchmark scripts, sourced by them (bash): the clock, the caches,
# medians, what the machine is, a disk image around a file system, and a running
# ledra-service on a stand-in machine of its own whose one disk holds the volume.
#
# Before using the service functions, set BENCH_BIN to the build's bin folder (it holds
# ledra-service and ledractl).

BENCH_KEY='SOFTWARE\Velmora Software\Ledra for Windows\service'

bench_now() { date +%s.%N; }
bench_elapsed() { echo "$(bench_now) - $1" | bc; }  # START: the seconds since START
bench_drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
bench_load() { cut -d' ' -f1-3 /proc/loadavg; }
# The median of the numbers on standard input, one a line.
bench_median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# One line on the machine: cores, memory, kernel, and the disk that holds FOLDER (its
# size, model or driver, whether the system takes it for rotating, its I/O scheduler).
bench_machine() {  # FOLDER
    local source disk name model
    source=$(df --output=source "$1" | tail -1)
    name=$(lsblk -no PKNAME "$source" 2> /dev/null | head -1)
    [ -n "$name" ] || name=$(basename "$source")
    disk=/sys/block/$name
    model=$(cat "$disk/device/model" 2> /dev/null | xargs || true)
    [ -n "$model" ] || model=$(basename "$(readlink "$disk/device/driver" 2> /dev/null)" 2> /dev/null || true)
    echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f", $2 / 1048576}' /proc/meminfo) GiB memory," \
        "Linux $(uname -r); $1 on $source (disk $name: $(lsblk -dno SIZE "/dev/$name" 2> /dev/null | xargs)," \
        "${model:-unknown model}, rotational $(cat "$disk/queue/rotational" 2> /dev/null || echo ?)," \
        "scheduler $(sed 's/.*\[\(.*\)\].*/\1/' "$disk/queue/scheduler" 2> /dev/null || echo ?))"
}

# DISK becomes a new disk image whose first partition (MBR, from 1 MiB on) holds the bytes
# of the file-system image FS.
bench_disk() {  # FS DISK
    local mb=$((($(stat -c %s "$1") + 1048575) / 1048576))
    rm -f "$2"
    truncate -s $((mb + 2))M "$2"
    echo "start=2048, size=$((mb * 2048)), type=83" | sfdisk -q --wipe never "$2"
    dd if="$1" of="$2" bs=1M seek=1 conv=sparse,notrunc status=none
}
# shellcheck disable=SC2034  # used by the scripts that source this
BENCH_PARTITION_OFFSET=1048576  # where bench_disk puts the file system

# Starts ledra-service on the stand-in machine in MACHINE (made when missing) whose only
# disk is DISK, with automount on, its drives uncached (O_DIRECT, as Windows opens a raw
# disk) unless CACHED is 1 (LEDRA_CACHED_DRIVES=1: through the page cache). Waits for the
# volume: SERVICE is the service's pid and DRIVE the folder where the volume is served.
# The service's output goes to MACHINE.out.
bench_service_start() {  # MACHINE DISK CACHED
    local machine=$1 disk=$2 cached=$3
    mkdir -p "$machine/bin" "$machine/drives/C"
    ln -sf "$BENCH_BIN/ledra-service" "$machine/bin/ledra-service"
    LEDRA_MACHINE=$machine "$BENCH_BIN/ledractl" machine disks "$disk" > /dev/null
    LEDRA_MACHINE=$machine "$BENCH_BIN/ledractl" machine reg set "$BENCH_KEY" AutoMount dword 1 > /dev/null
    (
        cd "$machine" || exit 1
        export LEDRA_MACHINE=$machine
        if [ "$cached" = 1 ]; then export LEDRA_CACHED_DRIVES=1; else unset LEDRA_CACHED_DRIVES; fi
        exec "$machine/bin/ledra-service"
    ) > "$machine.out" 2>&1 &
    SERVICE=$!
    DRIVE=
    for _ in $(seq 1 600); do
        for letter in D E F G; do
            mountpoint -q "$machine/drives/$letter" 2> /dev/null && DRIVE=$machine/drives/$letter
        done
        [ -n "$DRIVE" ] && break
        sleep 0.1
    done
    [ -n "$DRIVE" ] || { echo "the service mounted nothing" >&2; cat "$machine.out" >&2; return 1; }
}

# Stops the service started last (it unmounts and writes its volume back); nothing when none runs.
bench_service_stop() {
    [ -n "${SERVICE:-}" ] || return 0
    kill -TERM "$SERVICE" 2> /dev/null || true
    wait "$SERVICE" 2> /dev/null || true
    SERVICE=
}

# Where a file's data lies in a file-system image: "START LENGTH" lines in bytes, in the
# file's order, adjacent runs joined (debugfs reads the file's extent tree).
bench_file_runs() {  # IMAGE PATH
    local block
    block=$(dumpe2fs -h "$1" 2> /dev/null | awk '/^Block size:/ {print $3}')
    debugfs -R "ex $2" "$1" 2> /dev/null | python3 -c '
import re, sys
block = int(sys.argv[1])
runs = []
for line in sys.stdin:
    m = re.match(r"\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+\d+\s*-\s*\d+\s+(\d+)\s*-\s*(\d+)\s+(\d+)", line)
    if not m or m.group(1) != m.group(2):
        continue  # an index entry, not one of the data
    start, length = int(m.group(3)) * block, int(m.group(5)) * block
    if runs and runs[-1][0] + runs[-1][1] == start:
        runs[-1][1] += length
    else:
        runs.append([start, length])
for start, length in runs:
    print(start, length)' "$block"
}

# Reads the bytes of those runs (bench_file_runs) from FILE, at OFFSET more, with dd
# iflag=direct bs=1M: what the medium gives without the page cache.
bench_dd_runs() {  # FILE OFFSET RUNS
    local start length
    while read -r start length; do
        dd if="$1" of=/dev/null bs=1M iflag=direct,skip_bytes,count_bytes skip=$(($2 + start)) count="$length" status=none
    done <<< "$3"
}
