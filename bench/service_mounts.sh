#!/bin/bash
# Times the same work on copies of one ext4 volume through several mounts (KINDS):
#   service    a running ledra-service, the volume in its drive folder (the users' path),
#              its drives uncached (O_DIRECT, as Windows reads and writes a raw disk),
#   svc-cached the same service with its drives through the page cache
#              (LEDRA_CACHED_DRIVES=1),
#   ledra-img  ledra-img -w mount (the service's mount thread and callbacks on FUSE),
#   fuse2fs,
#   kernel     the kernel's ext4 driver on a loop device.
# The kinds take turns: in each of REPEAT rounds every kind mounts its volume, does each
# step once and unmounts, and the order turns by one each round (A B C, then B C A, ...),
# so that a change of the machine's load hits every kind alike. Each figure is the median
# of the rounds. Printed: the machine (cores, memory, the disk under the work folder), the
# load average at the start, before each round and at the end, and the table with the
# time ratios uncached/cached service and each kind to the kernel (above 1: slower), the
# goals of the uncached service and whether the medians meet them. The cold cat is set
# beside dd iflag=direct bs=1M of the same bytes (the file's extents) of the same image.
#
# The steps (STEPS, in this order; * in the default set):
#   cold*   cat of a BIG_MB file, caches dropped before; dd* goes with it
#   warm    the cat again, warm
#   cached  the cat with the image in the page cache but the mount's own pages of the file
#           dropped (the mount's read path without the disk's time)
#   write   dd of BIG_MB into a new file, conv=fsync
#   small*  SMALL creates of a 4 KiB file, written, in one new folder
#   mkdir*  SMALL mkdirs in one new folder
#   folder  ONE_FOLDER creates of empty files in one new folder
#   ls      ls -l of a folder of DIR_FILES files, cold
#   tar     tar c of the TREE copy in the volume into a pipe, cold
#   cp*     cp -r of TREE into the volume (then sync)
#   rm*     rm -rf of that copy (then sync)
#   git*    git add -A && git commit of a copy of this repository's sources
#   sqlite* sqlite3 with TX transactions (one INSERT each)
# The loops of small, mkdir and folder run in one python3 process each and are timed inside it.
#
# Knobs (environment): REPEAT rounds (5); KINDS ("service svc-cached kernel"; add ledra-img
# and fuse2fs for their rows, about 2 and 4 minutes more); STEPS ("cold small mkdir cp rm
# git sqlite"; "all" for every step); BIG_MB (1024); SMALL (300); ONE_FOLDER (2000);
# DIR_FILES (20000); TX (3000); TREE (this repository's sources, git archive HEAD; e.g.
# /usr/include for a bigger tree). With the defaults a run takes about 10 minutes on a
# machine of 8 cores and a virtual disk once the uncached service meets its goals; most
# of it is sqlite3's transactions (each a few synchronous flushes). While the uncached
# service's take 2 to 4 times the cached one's, a run takes about 12 minutes at a load
# average below 8, and it took 19 at a load of 10 to 19.
#
# Needs root (loop devices, drop_caches), FUSE, fuse2fs, git, sqlite3, bc, sfdisk, python3
# (installed when missing). Use a release build: bench/service_mounts.sh [BUILD_DIR]
# (default build-rel). Not a test: nothing here fails on a missed goal.
set -euo pipefail

HERE=$(dirname "$(realpath "$0")")
source "$HERE/lib.sh"
BUILD=$(realpath "${1:-build-rel}")
BIN=$BUILD/bin
BENCH_BIN=$BIN
BIG_MB=${BIG_MB:-1024}
SMALL=${SMALL:-300}
ONE_FOLDER=${ONE_FOLDER:-2000}
DIR_FILES=${DIR_FILES:-20000}
TX=${TX:-3000}
TREE=${TREE:-}
REPOSITORY=$HERE/..
REPEAT=${REPEAT:-5}
KINDS=${KINDS:-"service svc-cached kernel"}
ALL_STEPS="cold warm cached write small mkdir folder ls tar cp rm git sqlite"
STEPS=${STEPS:-"cold small mkdir cp rm git sqlite"}
[ "$STEPS" = all ] && STEPS=$ALL_STEPS

for tool in fuse2fs git sqlite3 bc sfdisk python3; do
    command -v $tool > /dev/null || apt-get install -y -qq "$tool" > /dev/null
done
for program in ledra-img ledra-service ledractl; do
    [ -x "$BIN/$program" ] || { echo "no $program in $BIN" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/ledra-bench-XXXXXX)
MNT=$WORK/mnt
mkdir -p "$MNT"
SERVICE=
SERVER=
LOOP=
cleanup() {
    bench_service_stop
    mountpoint -q "$MNT" && umount "$MNT" 2> /dev/null || true
    [ -n "$SERVER" ] && { wait "$SERVER" 2> /dev/null || true; }
    [ -n "$LOOP" ] && losetup -d "$LOOP" 2> /dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

STARTED=$(bench_now)
bench_machine "$WORK"
echo "load average at the start: $(bench_load)"

# The trees: TREE with its symbolic links followed (Windows volumes hold no links;
# dangling ones are left out), and this repository's sources for git.
SOURCE=$WORK/source
mkdir "$SOURCE"
git -C "$REPOSITORY" archive HEAD | tar x -C "$SOURCE"
TREE_COPY=$WORK/tree
if [ -n "$TREE" ]; then
    cp -rL "$TREE" "$TREE_COPY" 2> /dev/null || true
    find "$TREE_COPY" -type l -delete
else
    cp -r "$SOURCE" "$TREE_COPY"
fi
TREE_NAME=${TREE:+$(basename "$TREE")}
TREE_NAME=${TREE_NAME:-sources}
TREE_MB=$(du -sm "$TREE_COPY" | cut -f1)
SOURCE_MB=$(du -sm "$SOURCE" | cut -f1)

# The base file system, made by the kernel, with the big file, the folder of many files and
# the tree; room for the written file and what every round leaves.
IMAGE_MB=$((BIG_MB * 2 + 512 + (REPEAT + 1) * (2 * TREE_MB + 3 * SOURCE_MB + 8) + DIR_FILES / 32))
BASE=$WORK/base.img
truncate -s ${IMAGE_MB}M "$BASE"
mke2fs -F -q -t ext4 -b 4096 -L bench "$BASE"
LOOP=$(losetup -f --show "$BASE")
mount "$LOOP" "$MNT"
head -c ${BIG_MB}M /dev/urandom > "$MNT/big"
mkdir "$MNT/many"
(cd "$MNT/many" && seq -f "file-%06g" 1 "$DIR_FILES" | xargs touch)
cp -r "$TREE_COPY" "$MNT/tree"
umount "$MNT"
losetup -d "$LOOP"
LOOP=
EXTENTS=$(bench_file_runs "$BASE" /big)  # where the big file's bytes lie in the volume
DATA=$WORK/4k
head -c 4096 /dev/urandom > "$DATA"

# Each kind's own copy: a disk image with the volume as its partition for the service
# kinds, the file-system image for the others.
for KIND in $KINDS; do
    case $KIND in
    service | svc-cached) bench_disk "$BASE" "$WORK/$KIND.disk" ;;
    ledra-img | fuse2fs | kernel) cp --sparse=always "$BASE" "$WORK/$KIND.img" ;;
    *) echo "unknown kind $KIND" >&2; exit 1 ;;
    esac
done
rm -f "$BASE"

mount_with() {  # kind: ROOT is where the volume is served, BACKING the file it reads, OFFSET where the volume starts in it
    case $1 in
    service | svc-cached)
        BACKING=$WORK/$1.disk OFFSET=$BENCH_PARTITION_OFFSET
        bench_service_start "$WORK/$1.machine" "$BACKING" "$([ "$1" = svc-cached ] && echo 1 || echo 0)"
        ROOT=$DRIVE ;;
    ledra-img)
        BACKING=$WORK/$1.img OFFSET=0
        "$BIN/ledra-img" -w mount "$BACKING" "$MNT" > "$WORK/ledra.out" &
        SERVER=$!
        while ! grep -q mounted "$WORK/ledra.out" 2> /dev/null; do sleep 0.1; done
        ROOT=$MNT ;;
    fuse2fs)
        BACKING=$WORK/$1.img OFFSET=0
        fuse2fs -f -o fakeroot "$BACKING" "$MNT" > /dev/null 2>&1 &
        SERVER=$!
        while ! mountpoint -q "$MNT"; do sleep 0.1; done
        ROOT=$MNT ;;
    kernel)
        BACKING=$WORK/$1.img OFFSET=0
        LOOP=$(losetup -f --show "$BACKING")
        mount "$LOOP" "$MNT"
        ROOT=$MNT ;;
    esac
}

unmount_with() {  # kind
    case $1 in
    service | svc-cached) bench_service_stop ;;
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

# time_step NAME COLD SETUP WORK: WORK (given the round's number) once, SETUP before it
# (untimed), the caches dropped before it when COLD is 1; the time joins the kind's runs.
declare -A RUNS TIME
INNER=$WORK/inner
time_step() {
    local name=$1 cold=$2 setup=$3 work=$4 t
    $setup "$ROUND" > /dev/null 2>&1
    if [ "$cold" = 1 ]; then bench_drop; else sync; fi
    rm -f "$INNER"
    t=$(bench_now)
    $work "$ROUND" > /dev/null
    t=$(bench_elapsed "$t")
    # A loop that timed itself inside its interpreter leaves its time in INNER.
    [ -s "$INNER" ] && t=$(cat "$INNER")
    RUNS[$KIND,$name]+="$t "
}

# The workloads, each given the round's number.
no_setup() { :; }
cat_big() { cat "$ROOT/big"; }
# The same bytes as the file's, read from the kind's image by dd without the page cache.
dd_big() { bench_dd_runs "$BACKING" "$OFFSET" "$EXTENTS"; }
# The image file (BACKING) in the page cache, and the file's pages of the mount itself
# dropped: a FUSE mount's or the kernel's ext4 pages of it, not the image's.
PYTHON=$(command -v /usr/bin/python3 || command -v python3)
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
tar_tree() { tar c -C "$ROOT" tree | cat; }
cp_tree() { cp -r "$TREE_COPY" "$ROOT/copy$1"; sync; }
# rm takes the copy cp made; without cp in the steps, one made for it.
rm_setup() { [ -d "$ROOT/copy$1" ] || { cp -r "$TREE_COPY" "$ROOT/copy$1"; sync; }; }
rm_tree() { rm -rf "$ROOT/copy$1"; sync; }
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

wanted() { case " $STEPS " in *" $1 "*) return 0 ;; esac; return 1; }
read -r -a ORDER <<< "$KINDS"
for ROUND in $(seq 1 "$REPEAT"); do
    turn=$(((ROUND - 1) % ${#ORDER[@]}))
    round=("${ORDER[@]:$turn}" "${ORDER[@]:0:$turn}")
    echo "round $ROUND of $REPEAT (${round[*]}): load average $(bench_load)"
    for KIND in "${round[@]}"; do
        mount_with "$KIND"
        if wanted cold; then
            time_step cold 1 no_setup cat_big
            time_step dd 1 no_setup dd_big
        fi
        if wanted warm; then cat "$ROOT/big" > /dev/null; time_step warm 0 no_setup cat_big; fi
        wanted cached && time_step cached 0 cached_setup cat_big
        if wanted write; then time_step write 0 write_setup write_big; rm -f "$ROOT/written"; fi
        wanted small && time_step small 0 no_setup small_files
        wanted mkdir && time_step mkdir 0 no_setup mkdirs
        wanted folder && time_step folder 0 no_setup one_folder
        wanted ls && time_step ls 1 no_setup list_many
        wanted tar && time_step tar 1 no_setup tar_tree
        wanted cp && time_step cp 0 no_setup cp_tree
        wanted rm && time_step rm 0 rm_setup rm_tree
        wanted git && time_step git 0 git_setup git_commit
        wanted sqlite && time_step sqlite 0 sqlite_setup sqlite_tx
        unmount_with "$KIND"
    done
done
echo "load average at the end of the rounds: $(bench_load)"

# The volumes after all rounds, each as e2fsck sees it.
for KIND in $KINDS; do
    case $KIND in
    service | svc-cached) check=$(losetup -f --show -r -o "$BENCH_PARTITION_OFFSET" "$WORK/$KIND.disk") ;;
    *) check=$WORK/$KIND.img ;;
    esac
    e2fsck -fn "$check" > /dev/null 2>&1 || echo "warning: e2fsck found problems on the $KIND volume" >&2
    case $check in /dev/*) losetup -d "$check" ;; esac
done

for KIND in $KINDS; do
    for step in $STEPS dd; do
        # shellcheck disable=SC2086
        [ -n "${RUNS[$KIND,$step]:-}" ] && TIME[$KIND,$step]=$(printf '%s\n' ${RUNS[$KIND,$step]} | bench_median)
    done
done

ratio() { if [ -n "${1:-}" ] && [ -n "${2:-}" ]; then printf '%.2fx' "$(echo "$1 / $2" | bc -l)"; else echo -; fi; }
has() { case " $KINDS " in *" $1 "*) return 0 ;; esac; return 1; }
# The ratio columns: uncached/cached service, and each kind to the kernel.
COLUMNS_R=()
has service && has svc-cached && COLUMNS_R+=("service:svc-cached:unc/cach")
if has kernel; then
    for k in $KINDS; do
        case $k in
        kernel) ;;
        service) COLUMNS_R+=("service:kernel:unc/kern") ;;
        svc-cached) COLUMNS_R+=("svc-cached:kernel:cach/kern") ;;
        ledra-img) COLUMNS_R+=("ledra-img:kernel:img/kern") ;;
        fuse2fs) COLUMNS_R+=("fuse2fs:kernel:f2fs/kern") ;;
        esac
    done
fi
# The goal of each step for the uncached service, as the ratio to the cached one.
goal_of() {
    case $1 in
    small | mkdir) echo 1.3 ;;
    cp | rm | git | sqlite) echo 1.5 ;;
    esac
}

echo
printf "%-30s" "work (median of $REPEAT rounds)"
for k in $KINDS; do printf " %10s" "$k"; done
for c in "${COLUMNS_R[@]}"; do printf " %10s" "${c##*:}"; done
printf "  %s\n" "goal (uncached service)"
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
    tar) what="tar c of $TREE_NAME | cat" ;;
    cp) what="cp -r of $TREE_NAME in" ;;
    rm) what="rm -rf of it" ;;
    git) what="git add -A && commit" ;;
    sqlite) what="sqlite3, $TX transactions" ;;
    esac
    printf "%-30s" "$what"
    for k in $KINDS; do printf " %9.3fs" "${TIME[$k,$step]:-0}"; done
    for c in "${COLUMNS_R[@]}"; do
        a=${c%%:*} rest=${c#*:} b=${rest%%:*}
        printf " %10s" "$(ratio "${TIME[$a,$step]:-}" "${TIME[$b,$step]:-}")"
    done
    goal=$(goal_of "$step")
    s=${TIME[service,$step]:-} c=${TIME[svc-cached,$step]:-}
    if [ -n "$goal" ] && [ -n "$s" ] && [ -n "$c" ]; then
        printf "  unc/cach <= %s: %s" "$goal" "$([ "$(echo "$s <= $goal * $c" | bc -l)" = 1 ] && echo met || echo missed)"
    fi
    echo
    if [ "$step" = cold ]; then
        printf "%-30s" "  dd iflag=direct bs=1M, same"
        for k in $KINDS; do printf " %9.3fs" "${TIME[$k,dd]:-0}"; done
        for c in "${COLUMNS_R[@]}"; do printf " %10s" ""; done
        s=${TIME[service,cold]:-} d=${TIME[service,dd]:-}
        if [ -n "$s" ] && [ -n "$d" ]; then
            printf "  cat/dd speed >= 0.8: %.2f, %s" "$(echo "$d / $s" | bc -l)" \
                "$([ "$(echo "$d >= 0.8 * $s" | bc -l)" = 1 ] && echo met || echo missed)"
        fi
        echo
    fi
done
echo "ratios are of times (above 1: slower); the cat/dd speed is dd's time over the cat's"
echo "load average at the end: $(bench_load); $(printf '%.0f' "$(bench_elapsed "$STARTED")") s in all"
