#!/bin/bash
# Times the same work on copies of one ext4 image through five mounts, in one run:
#   service   a running ledra-service, the volume in its drive folder (the users' path),
#             its drives uncached (O_DIRECT, as Windows reads and writes a raw disk),
#   svc-cached the same service with its drives through the page cache
#             (LEDRA_CACHED_DRIVES=1),
#   ledra-img ledra-img -w mount (the service's mount thread and callbacks on FUSE),
#   fuse2fs,
#   kernel    the kernel's ext4 driver on a loop device,
# and prints each time (the median of REPEAT runs) with the ratios fuse2fs/service,
# fuse2fs/ledra-img, kernel/service and service/svc-cached (the cost of uncached drives;
# the other ratios: above 1, faster than the peer), and the load average before and after.
#
# The work: cold and warm cat of a big file, and a cat of it with the image in the page cache
# but the mount's own pages of the file dropped (the read path of the mount without the
# disk's time, which varies most between runs on a shared host); a sequential write of a big file with
# conv=fsync; creates of small files, mkdirs, creates in one folder; ls -l of a folder of
# many files; tar c of a copy of /usr/include into a pipe; cp -r of it into the volume
# and rm -rf of it again; git add -A && git commit of a source tree; sqlite3 with many
# transactions. Caches are dropped before each cold step.
#
# Needs root (loop devices, drop_caches), FUSE, fuse2fs, git and sqlite3 (installed when
# missing). Use a release build: bench/service_mounts.sh [BUILD_DIR] (default build-rel).
# Sizes: BIG_MB (1024), SMALL (300), ONE_FOLDER (2000), DIR_FILES (20000), TX (3000),
# TREE (/usr/include), REPEAT (3). STEPS names the rows to run (all by default: cold warm cached
# write small mkdir folder ls tar cp rm git sqlite). The source tree is this repository's (git archive).
set -euo pipefail

BUILD=$(realpath "${1:-build-rel}")
BIN=$BUILD/bin
BIG_MB=${BIG_MB:-1024}
SMALL=${SMALL:-300}
ONE_FOLDER=${ONE_FOLDER:-2000}
DIR_FILES=${DIR_FILES:-20000}
TX=${TX:-3000}
TREE=${TREE:-/usr/include}
REPOSITORY=$(dirname "$(realpath "$0")")/..
REPEAT=${REPEAT:-3}
KINDS=${KINDS:-"service svc-cached ledra-img fuse2fs kernel"}

for tool in fuse2fs git sqlite3 bc sfdisk python3; do
    command -v $tool > /dev/null || apt-get install -y -qq "$tool" > /dev/null
done
for program in ledra-img ledra-service ledractl; do
    [ -x "$BIN/$program" ] || { echo "no $program in $BIN" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/ledra-bench-XXXXXX)
MNT=$WORK/mnt
mkdir -p "$MNT"
SERVER=
LOOP=
MACHINE=
cleanup() {
    if [ -n "$MACHINE" ] && [ -n "$SERVER" ]; then kill "$SERVER" 2> /dev/null || true; wait "$SERVER" 2> /dev/null || true; fi
    mountpoint -q "$MNT" && umount "$MNT" 2> /dev/null || true
    [ -n "$LOOP" ] && losetup -d "$LOOP" 2> /dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
now() { date +%s.%N; }
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
elapsed() { echo "$(now) - $1" | bc; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# time_runs NAME COLD SETUP WORK: REPEAT runs of WORK (argument: the run's number), SETUP
# before each (untimed), caches dropped before each when COLD is 1; the median is kept.
declare -A TIME
time_runs() {
    local name=$1 cold=$2 setup=$3 work=$4 runs=() t
    for run in $(seq 1 "$REPEAT"); do
        $setup "$run" > /dev/null 2>&1
        if [ "$cold" = 1 ]; then drop; else sync; fi
        rm -f "$INNER"
        t=$(now)
        $work "$run" > /dev/null
        t=$(elapsed "$t")
        # A loop that timed itself inside its interpreter leaves its time in INNER.
        [ -s "$INNER" ] && t=$(cat "$INNER")
        runs+=("$t")
    done
    TIME[$KIND,$name]=$(printf '%s\n' "${runs[@]}" | median)
}

# The tree with its symbolic links followed (Windows volumes hold no links; dangling
# ones are left out).
TREE_COPY=$WORK/tree
cp -rL "$TREE" "$TREE_COPY" 2> /dev/null || true
find "$TREE_COPY" -type l -delete

# The base file system, made by the kernel, and the trees copied in.
IMAGE_MB=$((BIG_MB * 2 + 1024 + DIR_FILES / 32))
BASE=$WORK/base.img
truncate -s ${IMAGE_MB}M "$BASE"
mke2fs -F -q -t ext4 -L bench "$BASE"
LOOP=$(losetup -f --show "$BASE")
mount "$LOOP" "$MNT"
head -c ${BIG_MB}M /dev/urandom > "$MNT/big"
mkdir "$MNT/many"
(cd "$MNT/many" && seq -f "file-%06g" 1 "$DIR_FILES" | xargs touch)
cp -r "$TREE_COPY" "$MNT/include"
umount "$MNT"
losetup -d "$LOOP"
LOOP=
SOURCE=$WORK/source
mkdir "$SOURCE"
git -C "$REPOSITORY" archive HEAD | tar x -C "$SOURCE"
DATA=$WORK/4k
head -c 4096 /dev/urandom > "$DATA"

mount_with() {  # kind image
    case $1 in
    service | svc-cached)
        # A disk with the file system as its first partition on a machine of its own.
        MACHINE=$WORK/machine
        mkdir -p "$MACHINE/bin" "$MACHINE/drives/C"
        local disk=$WORK/disk.img
        truncate -s $((IMAGE_MB + 2))M "$disk"
        dd if="$2" of="$disk" bs=1M seek=1 conv=sparse,notrunc status=none
        rm -f "$2"
        echo "start=2048, size=$((IMAGE_MB * 2048)), type=83" | sfdisk -q --wipe never "$disk"
        ln -sf "$BIN/ledra-service" "$MACHINE/bin/ledra-service"
        export LEDRA_MACHINE=$MACHINE
        "$BIN/ledractl" machine disks "$disk" > /dev/null
        "$BIN/ledractl" machine reg set 'SOFTWARE\Velmora Software\Ledra for Windows\service' AutoMount dword 1 > /dev/null
        if [ "$1" = svc-cached ]; then
            LEDRA_CACHED_DRIVES=1 "$MACHINE/bin/ledra-service" > "$WORK/service.out" 2>&1 &
        else
            "$MACHINE/bin/ledra-service" > "$WORK/service.out" 2>&1 &
        fi
        SERVER=$!
        local folder=
        for _ in $(seq 1 300); do
            for letter in D E F G; do
                mountpoint -q "$MACHINE/drives/$letter" 2> /dev/null && folder=$MACHINE/drives/$letter
            done
            [ -n "$folder" ] && break
            sleep 0.1
        done
        [ -n "$folder" ] || { echo "the service mounted nothing" >&2; cat "$WORK/service.out" >&2; exit 1; }
        ROOT=$folder
        BACKING=$disk ;;
    ledra-img)
        "$BIN/ledra-img" -w mount "$2" "$MNT" > "$WORK/ledra.out" &
        SERVER=$!
        while ! grep -q mounted "$WORK/ledra.out" 2> /dev/null; do sleep 0.1; done
        ROOT=$MNT
        BACKING=$2 ;;
    fuse2fs)
        fuse2fs -f -o fakeroot "$2" "$MNT" > /dev/null 2>&1 &
        SERVER=$!
        while ! mountpoint -q "$MNT"; do sleep 0.1; done
        ROOT=$MNT
        BACKING=$2 ;;
    kernel)
        LOOP=$(losetup -f --show "$2")
        mount "$LOOP" "$MNT"
        SERVER=
        ROOT=$MNT
        BACKING=$2 ;;
    esac
}

unmount_with() {  # kind image
    case $1 in
    service | svc-cached)
        kill -TERM "$SERVER"
        wait "$SERVER" || true
        SERVER=
        dd if="$WORK/disk.img" of="$2" bs=1M skip=1 count="$IMAGE_MB" conv=sparse status=none
        rm -rf "$WORK/disk.img" "$MACHINE"
        MACHINE=
        unset LEDRA_MACHINE ;;
    kernel)
        umount "$MNT"
        losetup -d "$LOOP"
        LOOP= ;;
    *)
        umount "$MNT"
        wait "$SERVER" || true
        SERVER= ;;
    esac
}

# The workloads, each given the run's number.
no_setup() { :; }
cat_big() { cat "$ROOT/big"; }
# The image file (BACKING, the one the mount reads) in the page cache, and the file's pages
# of the mount itself dropped: a FUSE mount's or the kernel's ext4 pages of it, not the
# image's.
cached_setup() {
    cat "$BACKING" > /dev/null
    "$PYTHON" -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$ROOT/big"
}
write_setup() { rm -f "$ROOT/written"; }
write_big() { dd if=/dev/zero of="$ROOT/written" bs=1M count="$BIG_MB" conv=fsync status=none; }
# The loops run in one process each and are timed inside it (the interpreter's start,
# over a second through a version manager's shim, would otherwise be most of the figure).
# Each leaves its time in INNER.
INNER=$WORK/inner
PYTHON=$(command -v /usr/bin/python3 || command -v python3)
timed_loop() {  # FOLDER COUNT BODY: BODY run COUNT times with i and folder set
    "$PYTHON" -c 'import os, sys, time
folder, count, inner = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = open(sys.argv[4], "rb").read()
started = time.monotonic()
for i in range(count):
'"    $3"'
elapsed = time.monotonic() - started
open(inner, "w").write("%.6f\n" % elapsed)' "$1" "$2" "$INNER" "$DATA"
}
small_files() {
    mkdir "$ROOT/small$1"
    timed_loop "$ROOT/small$1" "$SMALL" 'with open("%s/f%d" % (folder, i), "wb") as f: f.write(data)'
}
mkdirs() {
    mkdir "$ROOT/dirs$1"
    timed_loop "$ROOT/dirs$1" "$SMALL" 'os.mkdir("%s/d%d" % (folder, i))'
}
one_folder() {
    mkdir "$ROOT/one$1"
    timed_loop "$ROOT/one$1" "$ONE_FOLDER" 'open("%s/n%06d" % (folder, i), "w").close()'
}
list_many() { ls -l "$ROOT/many"; }
tar_tree() { tar c -C "$ROOT" include | cat; }
cp_tree() { cp -r "$TREE_COPY" "$ROOT/copy$1"; sync; }
rm_setup() { cp -r "$TREE_COPY" "$ROOT/gone$1"; }
rm_tree() { rm -rf "$ROOT/gone$1"; sync; }
git_setup() { rm -rf "$ROOT/git$1"; cp -r "$SOURCE" "$ROOT/git$1"; git -C "$ROOT/git$1" init -q; }
git_commit() {
    git -C "$ROOT/git$1" add -A
    git -C "$ROOT/git$1" -c user.name=bench -c user.email=bench@example.com commit -q -m bench
}
sqlite_setup() { rm -f "$ROOT/db$1"; }
sqlite_tx() {
    { echo "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);"
      for i in $(seq 1 "$TX"); do echo "INSERT INTO t (v) VALUES ('row $i');"; done; } | sqlite3 "$ROOT/db$1"
}

ALL_STEPS="cold warm cached write small mkdir folder ls tar cp rm git sqlite"
STEPS=${STEPS:-$ALL_STEPS}
wanted() { case " $STEPS " in *" $1 "*) return 0 ;; esac; return 1; }
for KIND in $KINDS; do
    IMAGE=$WORK/$KIND.img
    cp --sparse=always "$BASE" "$IMAGE"
    mount_with $KIND "$IMAGE"
    wanted cold && time_runs cold 1 no_setup cat_big
    if wanted warm; then cat "$ROOT/big" > /dev/null; time_runs warm 0 no_setup cat_big; fi
    wanted cached && time_runs cached 0 cached_setup cat_big
    if wanted write; then time_runs write 0 write_setup write_big; rm -f "$ROOT/written"; fi
    wanted small && time_runs small 0 no_setup small_files
    wanted mkdir && time_runs mkdir 0 no_setup mkdirs
    wanted folder && time_runs folder 0 no_setup one_folder
    wanted ls && time_runs ls 1 no_setup list_many
    wanted tar && time_runs tar 1 no_setup tar_tree
    wanted cp && time_runs cp 0 no_setup cp_tree
    wanted rm && time_runs rm 0 rm_setup rm_tree
    wanted git && time_runs git 0 git_setup git_commit
    wanted sqlite && time_runs sqlite 0 sqlite_setup sqlite_tx
    unmount_with $KIND "$IMAGE"
    for step in $STEPS; do printf '%s ' "$step=${TIME[$KIND,$step]}"; done >&2
    echo "($KIND)" >&2
    e2fsck -fn "$IMAGE" > /dev/null 2>&1 || echo "warning: e2fsck found problems on the $KIND image" >&2
    rm -f "$IMAGE"
done

ratio() { [ -n "${2:-}" ] && [ -n "${1:-}" ] && echo "$1 / $2" | bc -l || echo 0; }
printf "%-34s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n" "work (median of $REPEAT)" service svc-cached ledra-img \
    fuse2fs kernel "f2fs/svc" "f2fs/img" "kern/svc" "svc/cach"
for step in $STEPS; do
    case $step in
    cold) what="cold cat of ${BIG_MB} MiB" ;;
    warm) what="warm cat of ${BIG_MB} MiB" ;;
    cached) what="cat of ${BIG_MB} MiB, image cached" ;;
    write) what="write ${BIG_MB} MiB, conv=fsync" ;;
    small) what="$SMALL x create+write 4 KiB" ;;
    mkdir) what="$SMALL x mkdir" ;;
    folder) what="$ONE_FOLDER creates in one folder" ;;
    ls) what="ls -l of $DIR_FILES files" ;;
    tar) what="tar c of $(basename "$TREE") | cat" ;;
    cp) what="cp -r of $(basename "$TREE") in" ;;
    rm) what="rm -rf of it" ;;
    git) what="git add -A && commit" ;;
    sqlite) what="sqlite3, $TX transactions" ;;
    esac
    s=${TIME[service,$step]:-} c=${TIME[svc-cached,$step]:-} i=${TIME[ledra-img,$step]:-} f=${TIME[fuse2fs,$step]:-}
    k=${TIME[kernel,$step]:-}
    printf "%-34s %8.3fs %8.3fs %8.3fs %8.3fs %8.3fs %8.2fx %8.2fx %8.2fx %8.2fx\n" "$what" "${s:-0}" "${c:-0}" "${i:-0}" \
        "${f:-0}" "${k:-0}" "$(ratio "$f" "$s")" "$(ratio "$f" "$i")" "$(ratio "$k" "$s")" "$(ratio "$s" "$c")"
done
echo "load average: before $LOAD_BEFORE, after $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
