#!/bin/bash
# Times ledra-img against its peers on the same images, in one run, and prints each time
# with its ratio:
#   cat of a large file        against reading the same bytes of the image file, and
#                              against debugfs -R "dump ..."; with ledra-img's peak memory
#   ls -l of a directory of many files   against debugfs -R "ls -l ..."
#   put -r of a tree into an empty image against mke2fs -d building an image of that tree
# Caches are dropped before each step.
#
# Needs root (drop_caches). Use a release build: bench/ledra_img.sh [BUILD_DIR] [TREE]
# (defaults: build-release, /usr/include). Sizes: BIG_MB (1024), DIR_FILES (20000).
# REPEAT (1): each reading step runs that many times, its median is printed (a shared
# machine's disk makes single runs noisy).
set -euo pipefail

BUILD=${1:-build-release}
TREE=${2:-/usr/include}
LEDRA_IMG=$(realpath "$BUILD/bin/ledra-img")
BIG_MB=${BIG_MB:-1024}
DIR_FILES=${DIR_FILES:-20000}
REPEAT=${REPEAT:-1}
[ -x "$LEDRA_IMG" ] || { echo "no ledra-img in $BUILD/bin" >&2; exit 1; }

WORK=$(mktemp -d /tmp/ledra-img-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
drop() { sync; echo 3 > /proc/sys/vm/drop_caches; }
elapsed() { echo "$(now) - $1" | bc; }
ratio() { echo "scale=2; $1 / $2" | bc; }
timed() {  # timed COMMAND...: runs it with caches dropped, prints its seconds
    drop
    local start
    start=$(now)
    "$@" > /dev/null
    elapsed "$start"
}
median() {  # median COMMAND...: timed REPEAT times, the median seconds
    local runs=()
    for _ in $(seq 1 "$REPEAT"); do runs+=("$(timed "$@")"); done
    printf '%s\n' "${runs[@]}" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# One image holds a large file and a directory of many empty files, both made by mke2fs -d.
SRC=$WORK/src
mkdir -p "$SRC/many"
head -c ${BIG_MB}M /dev/urandom > "$SRC/big"
(cd "$SRC/many" && seq -f "file-%06g" 1 "$DIR_FILES" | xargs touch)
IMAGE=$WORK/data.img
truncate -s $((BIG_MB + 256 + DIR_FILES / 64))M "$IMAGE"
mke2fs -F -q -t ext4 -d "$SRC" "$IMAGE"
rm -rf "$SRC"

# Where the file's bytes lie in the image, to read the same bytes of the image file.
BLOCK=$(dumpe2fs -h "$IMAGE" 2>/dev/null | awk -F: '/^Block size/ {print $2 + 0}')
FIRST=$(debugfs -R "bmap /big 0" "$IMAGE" 2>/dev/null)

t_cat=$(median "$LEDRA_IMG" cat "$IMAGE" /big)
t_raw=$(median dd if="$IMAGE" of=/dev/null bs=1M iflag=skip_bytes,count_bytes \
            skip=$((FIRST * BLOCK)) count=$((BIG_MB * 1024 * 1024)) status=none)
t_dump=$(median debugfs -R "dump /big /dev/null" "$IMAGE")
drop
peak_kb=$(/usr/bin/time -f %M "$LEDRA_IMG" cat "$IMAGE" /big 2>&1 > /dev/null | tail -1)

t_ls=$(median "$LEDRA_IMG" ls -l "$IMAGE" /many)
t_dls=$(median debugfs -R "ls -l /many" "$IMAGE")

# put -r of the tree into an empty image against mke2fs -d of the same tree.
TREE_MB=$(( $(du -sm "$TREE" | cut -f1) * 2 + 64 ))
PUT=$WORK/put.img
MKE=$WORK/mke.img
truncate -s ${TREE_MB}M "$PUT" "$MKE"
mke2fs -F -q -t ext4 "$PUT"
t_put=$(timed "$LEDRA_IMG" -w put -r "$PUT" "$TREE" /tree)
drop
start=$(now)
mke2fs -F -q -t ext4 -d "$TREE" "$MKE" > /dev/null
t_mke=$(elapsed "$start")
e2fsck -fn "$PUT" > /dev/null || echo "put image: e2fsck -fn is not clean" >&2

printf '%-34s %9s %9s %8s\n' work ledra-img peer ratio
printf '%-34s %9.2f %9.2f %8s\n' "cat ${BIG_MB} MiB vs image file" "$t_cat" "$t_raw" \
    "$(ratio "$t_raw" "$t_cat")"
printf '%-34s %9.2f %9.2f %8s\n' "cat ${BIG_MB} MiB vs debugfs dump" "$t_cat" "$t_dump" \
    "$(ratio "$t_dump" "$t_cat")"
printf '%-34s %9.2f %9.2f %8s\n' "ls -l of ${DIR_FILES} vs debugfs" "$t_ls" "$t_dls" \
    "$(ratio "$t_dls" "$t_ls")"
printf '%-34s %9.2f %9.2f %8s\n' "put -r $TREE vs mke2fs -d" "$t_put" "$t_mke" \
    "$(ratio "$t_mke" "$t_put")"
echo "ratio: the peer's time over ledra-img's (above 1: ledra-img is faster); reading steps: median of $REPEAT"
echo "ledra-img cat peak memory: $((peak_kb / 1024)) MiB"
echo "targets: cat >= 0.70 of the image file and >= 3 of debugfs dump, under 64 MiB;"
echo "         ls -l >= 3 of debugfs; put -r >= 1 of mke2fs -d"
