#!/usr/bin/env bash
# The Windows stage of the tests: cross-builds the Windows programs with mingw-w64 for
# 64-bit and for 32-bit x86 Windows and runs them under wine (64-bit: everything below;
# 32-bit: the programs and the Dokan stand-ins are built, and the service tests run when
# this machine's kernel runs 32-bit programs, which wine32 needs).
#   1. Fixtures from the Linux side (mke2fs, sfdisk, sgdisk) into one folder.
#   2. The test programs of the Windows build: the engine and partition-library tests that
#      run no Linux program, the Windows facilities and the service (tests/windows.cmake).
#   3. ledra-img.exe parts, probe, ls -l, stat and cat on every fixture print exactly the
#      bytes (and exit with the status) the Linux ledra-img does.
#   4. ledra-img.exe -w put -r of a folder into a whole-image volume and into a partition:
#      e2fsck -fn is clean and a kernel loop mount shows the same tree, twice (the second
#      put overwrites every file).
#   5. The 32-bit build (LEDRA_WIN32_BUILD_DIR, default build-win32): ledra-img.exe,
#      ledractl.exe, ledra-service.exe and the Dokan stand-ins; with a usable wine32 also the
#      Windows facility, service, Dokan and service-manager tests (not the engine and
#      partition-library programs, which the 64-bit stage runs and which would double the
#      stage's time).
# Usage: tools/windows.sh [LINUX-BUILD-DIR]; LEDRA_WIN_BUILD_DIR names the Windows build
# folder (default build-win). Any mismatch ends the stage with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/packages.sh
install_packages g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 e2fsprogs fdisk gdisk util-linux \
  cmake ninja-build
# Debian's 32-bit wine comes from the i386 architecture; where it cannot be installed the
# 32-bit programs are only built.
if ! dpkg -s wine32 >/dev/null 2>&1; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386 && apt-get update >/dev/null || true
  fi
  install_packages wine32 || echo "windows.sh: wine32 cannot be installed here; the 32-bit programs are only built" >&2
fi

linux_build=${1:-${LEDRA_BUILD_DIR:-build}}
win_build=${LEDRA_WIN_BUILD_DIR:-build-win}
linux_img=$(realpath "$linux_build/bin/ledra-img")
[ -x "$linux_img" ] || { echo "windows.sh: no Linux ledra-img in $linux_build/bin" >&2; exit 1; }

# Only what the stage runs, optimised a little (compile time counts more than run time).
cmake -S . -B "$win_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
      "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" -DLEDRA_WERROR=ON
cmake --build "$win_build" --target windows_stage
win_build=$(realpath "$win_build")

# The 32-bit build compiles while the 64-bit programs run under wine (that part mostly
# waits); step 5 takes it up.
win32_build=${LEDRA_WIN32_BUILD_DIR:-build-win32}
win32_runs=no
if /usr/lib/wine/wine --version >/dev/null 2>&1; then win32_runs=yes; fi
win32_target=windows_programs
[ "$win32_runs" = no ] || win32_target=windows_stage_i686
mkdir -p "$win32_build"
win32_build=$(realpath "$win32_build")
rm -f "$win32_build/stage-build.rc"
# Its status goes to a file: the comparisons' "wait -n" below may reap it first.
(rc=0
 (cmake -S . -B "$win32_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
        -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
        "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" -DLEDRA_WERROR=ON &&
  nice cmake --build "$win32_build" --target "$win32_target") >"$win32_build/stage-build.log" 2>&1 || rc=$?
 echo "$rc" >"$win32_build/stage-build.rc") &
win32_pid=$!
img_exe=$win_build/bin/ledra-img.exe

# A fresh wine prefix; one wine server for the whole stage (a server per program start
# costs seconds).
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || wine=$(command -v wine64)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
# UTF-8 names reach wine's programs as the locale's characters.
export WINEPREFIX=$win_build/wineprefix WINEDEBUG=-all LC_ALL=C.UTF-8
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
"$wineserver" -p
mnt=
cleanup() {
  if [ -n "${win32_pid:-}" ]; then kill "$win32_pid" 2>/dev/null || true; fi
  if [ -n "$mnt" ] && mountpoint -q "$mnt"; then umount "$mnt" || true; fi
  "$wineserver" -k || true
}
trap cleanup EXIT
echo "== starting a fresh wine prefix"
# The prefix's own processes keep what the first program was given as output: not a pipe
# of ours.
"$wine" "$img_exe" --help >"$win_build/wineprefix.log" 2>&1 || { cat "$win_build/wineprefix.log" >&2; exit 1; }

# Mismatches are lines of one file, so that comparisons may run in parallel.
fail() {
  echo "MISMATCH: $*" >&2
  echo "$*" >>"$mismatches"
}

# --- 1. fixtures ----------------------------------------------------------------------
fixtures=$win_build/fixtures
rm -rf "$fixtures"
mkdir -p "$fixtures"
mismatches=$fixtures/.mismatches
: >"$mismatches"
export E2FSPROGS_FAKE_TIME=1700000000
uuid=6b33f6e2-2b2a-4c8e-9d1d-2b4f1e7c9a01
seed=1b4e28ba-2fa1-11d2-883f-b9a761bde3fb

# The tree the images hold: files of several sizes (empty, one block, several blocks, a
# few MiB with a hole), nested folders, an empty folder, UTF-8 and space names, a hard
# link, symbolic links (short and long), a FIFO and device nodes, a folder of 300 names.
tree=$fixtures/tree
mkdir -p "$tree/docs/deep/er" "$tree/empty" "$tree/many" "$tree/names"
printf 'hello\n' >"$tree/hello.txt"
: >"$tree/empty.txt"
head -c 5000 /dev/zero | tr '\0' 'x' >"$tree/docs/five-k.txt"
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + i // 251) & 255 for i in range(3 << 20)))' \
  >"$tree/docs/deep/pattern.bin"
truncate -s 8M "$tree/docs/deep/er/sparse.bin"
printf 'end\n' >>"$tree/docs/deep/er/sparse.bin"
printf 'crlf\r\nline\r\n' >"$tree/docs/crlf.txt"
printf 'unicode\n' >"$tree/names/Grüße – ünïcødé.txt"
printf 'space\n' >"$tree/names/with space.txt"
ln "$tree/hello.txt" "$tree/docs/hello-link.txt"
ln -s hello.txt "$tree/short-link"
ln -s "$(printf 'long/%.0s' {1..30})target" "$tree/long-link"
mkfifo "$tree/fifo"
mknod "$tree/null-device" c 1 3
mknod "$tree/block-device" b 7 200
for i in $(seq 1 300); do printf '%d\n' "$i" >"$tree/many/entry-$i"; done
chmod 0750 "$tree/docs"
chmod 0600 "$tree/names/with space.txt"
touch -h -d '2001-02-03 04:05:06 UTC' "$tree/hello.txt" "$tree/short-link"

mkfs() {  # IMAGE TYPE OFFSET KIB [OPTIONS...] -- mke2fs of the tree, KIB long at a byte offset
  local image=$1 type=$2 offset=$3 size=$4
  shift 4
  mke2fs -F -q -t "$type" -U "$uuid" -E "hash_seed=$seed,offset=$offset" -d "$tree" "$@" "$image" "${size}k" \
    >/dev/null
}
volumes=()
truncate -s 32M "$fixtures/ext2.img" && mkfs "$fixtures/ext2.img" ext2 0 32768 -b 1024 && volumes+=(ext2.img)
truncate -s 32M "$fixtures/ext3.img" && mkfs "$fixtures/ext3.img" ext3 0 32768 && volumes+=(ext3.img)
truncate -s 48M "$fixtures/ext4.img" && mkfs "$fixtures/ext4.img" ext4 0 49152 -O inline_data && volumes+=(ext4.img)

# An MBR disk: a primary ext4 and a logical ext2 in an extended partition.
truncate -s 96M "$fixtures/mbr.img"
printf 'label: dos\nstart=2048,size=40960,type=83\nstart=45056,size=145408,type=5\nstart=47104,size=40960,type=83\n' |
  sfdisk -q "$fixtures/mbr.img" >/dev/null
mkfs "$fixtures/mbr.img" ext4 $((2048 * 512)) 20480
mkfs "$fixtures/mbr.img" ext2 $((47104 * 512)) 20480
# A GPT disk: two ext volumes and a gap.
truncate -s 96M "$fixtures/gpt.img"
sgdisk -U 11111111-2222-3333-4444-555555555555 \
  -n 1:2048:43007 -t 1:8300 -u 1:21111111-2222-3333-4444-555555555555 \
  -n 2:63488:124927 -t 2:8300 -u 2:31111111-2222-3333-4444-555555555555 "$fixtures/gpt.img" >/dev/null
mkfs "$fixtures/gpt.img" ext3 $((2048 * 512)) 20480
mkfs "$fixtures/gpt.img" ext4 $((63488 * 512)) 30720
for disk in mbr.img gpt.img; do
  for n in 1 2 3 4 5; do
    "$linux_img" probe "$fixtures/$disk#$n" >/dev/null 2>&1 && volumes+=("$disk#$n")
  done
done
echo "== fixtures: ${volumes[*]}"

# --- 2. the cross-built test programs -------------------------------------------------
# The test programs of the Windows build (tests/windows.cmake), with the Linux-side
# fixtures some of them take.
echo "== the Windows test programs under wine64"
(cd "$win_build" && ctest --output-on-failure -L windows -j 2 --timeout 600) || fail "the Windows test programs"

# --- 3. the same bytes as the Linux ledra-img -----------------------------------------
# Both run in the fixture folder with the same relative names; stdout, stderr and the
# exit status must be equal. The volumes are compared in parallel (a program start under
# wine waits more than it computes).
same() {  # SCRATCH ARGS... -- ledra-img ARGS on both sides
  local scratch=$1
  shift
  local linux_rc=0 windows_rc=0
  (cd "$fixtures" && "$linux_img" "$@" >"$scratch/linux.out" 2>"$scratch/linux.err") || linux_rc=$?
  (cd "$fixtures" && "$wine" "$img_exe" "$@" >"$scratch/windows.out" 2>"$scratch/windows.err") || windows_rc=$?
  echo "$*" >>"$fixtures/.compared"
  if [ "$linux_rc" != "$windows_rc" ] || ! cmp -s "$scratch/linux.out" "$scratch/windows.out" ||
     ! cmp -s "$scratch/linux.err" "$scratch/windows.err"; then
    # Under load wine has once lost a program's standard error: a difference counts when
    # a second run shows it too.
    echo "windows.sh: ledra-img $* differs once, run again" >&2
    windows_rc=0
    (cd "$fixtures" && "$wine" "$img_exe" "$@" >"$scratch/windows.out" 2>"$scratch/windows.err") || windows_rc=$?
  fi
  if [ "$linux_rc" != "$windows_rc" ]; then
    fail "ledra-img $* exits $linux_rc on Linux, $windows_rc on Windows"
  elif ! cmp -s "$scratch/linux.out" "$scratch/windows.out"; then
    fail "ledra-img $*: standard output differs"
    diff <(od -c "$scratch/linux.out") <(od -c "$scratch/windows.out") | head -20 >&2 || true
  elif ! cmp -s "$scratch/linux.err" "$scratch/windows.err"; then
    fail "ledra-img $*: standard error differs"
    diff "$scratch/linux.err" "$scratch/windows.err" | head -10 >&2 || true
  fi
}

compare_volume() {  # VOL FULL -- FULL: every entry, else a few (a partition's window)
  local vol=$1 full=$2 scratch entry dir
  scratch=$(mktemp -d "$fixtures/.compare-XXXXXX")
  same "$scratch" probe "$vol"
  same "$scratch" ls -l "$vol" /
  same "$scratch" ls -l "$vol" /names
  same "$scratch" cat "$vol" /docs/deep/pattern.bin
  same "$scratch" stat "$vol" "/names/Grüße – ünïcødé.txt"
  same "$scratch" ls -l "$vol" /missing
  if [ "$full" = yes ]; then
    same "$scratch" stat "$vol" /
    for dir in docs docs/deep docs/deep/er empty many; do same "$scratch" ls -l "$vol" "/$dir"; done
    for entry in hello.txt empty.txt docs/five-k.txt docs/crlf.txt docs/deep/pattern.bin docs/deep/er/sparse.bin \
      "names/Grüße – ünïcødé.txt" "names/with space.txt" docs/hello-link.txt many/entry-300; do
      same "$scratch" stat "$vol" "/$entry"
      same "$scratch" cat "$vol" "/$entry"
    done
    for entry in short-link long-link fifo null-device block-device docs/deep; do same "$scratch" stat "$vol" "/$entry"; done
    same "$scratch" cat "$vol" /short-link
    # Refusals print the engine's status name.
    same "$scratch" cat "$vol" /docs
    same "$scratch" stat "$vol" /docs/missing/deeper
  fi
  rm -rf "$scratch"
}

echo "== ledra-img.exe against ledra-img"
: >"$fixtures/.compared"
scratch=$(mktemp -d "$fixtures/.compare-XXXXXX")
same "$scratch" parts mbr.img gpt.img
same "$scratch" parts ext4.img
running=0
for vol in "${volumes[@]}"; do
  full=yes
  case $vol in *'#'*) full=no ;; esac
  compare_volume "$vol" "$full" &
  running=$((running + 1))
  if [ "$running" -ge 4 ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
echo "== $(wc -l <"$fixtures/.compared") ledra-img commands compared"

# --- 4. put -r on Windows, checked on Linux -------------------------------------------
# The folder put copies: files and folders only (Windows has no FIFOs, device nodes or
# POSIX links), with a hard link, which stays one.
echo "== ledra-img.exe -w put -r"
put_tree=$fixtures/put-tree
mkdir -p "$put_tree/a/b/c" "$put_tree/empty folder"
cp "$tree/docs/deep/pattern.bin" "$tree/docs/crlf.txt" "$tree/hello.txt" "$put_tree/a/"
cp "$tree/names/"* "$put_tree/a/b/"
: >"$put_tree/a/b/c/empty"
head -c 70000 /dev/urandom >"$put_tree/a/b/c/random.bin"
for i in $(seq 1 120); do printf '%d\n' "$i" >"$put_tree/a/b/file-$i"; done
ln "$put_tree/a/hello.txt" "$put_tree/a/b/c/hello-again.txt"

truncate -s 40M "$fixtures/put.img"
mke2fs -F -q -t ext4 -U "$uuid" -E "hash_seed=$seed" "$fixtures/put.img" >/dev/null
cp "$fixtures/mbr.img" "$fixtures/put-mbr.img"
can_mount=yes
if [ "$(id -u)" != 0 ]; then
  [ -z "${CI:-}" ] || { echo "windows.sh: the loop-mount checks need root" >&2; exit 1; }
  echo "windows.sh: not root, the loop-mount checks are skipped" >&2
  can_mount=no
fi
mnt=$fixtures/mnt
mkdir -p "$mnt"
check_put() {  # IMAGE OFFSET -- e2fsck and the kernel's view of /put-tree
  local image=$1 offset=$2 fsck_log=$fixtures/.fsck
  local fs_image=$image
  if [ "$offset" != 0 ]; then
    fs_image=$fixtures/.partition.img
    dd if="$fixtures/$image" of="$fs_image" bs=512 skip=$((offset / 512)) count=40960 status=none
  else
    fs_image=$fixtures/$image
  fi
  if ! e2fsck -fn "$fs_image" >"$fsck_log" 2>&1; then
    fail "e2fsck -fn after put -r into $image"
    cat "$fsck_log" >&2
  fi
  [ "$can_mount" = yes ] || return 0
  mount -o loop,ro -t ext4 "$fs_image" "$mnt"
  if ! diff -r "$put_tree" "$mnt/put-tree" >&2; then fail "the kernel's view of $image differs from the folder put copied"; fi
  if [ "$(stat -c %i "$mnt/put-tree/a/hello.txt")" != "$(stat -c %i "$mnt/put-tree/a/b/c/hello-again.txt")" ]; then
    fail "the hard link put copied into $image is not one file"
  fi
  local listed_local listed_mount
  listed_local=$(cd "$put_tree" && find . -printf '%y %p\n' | LC_ALL=C sort) || true
  listed_mount=$(cd "$mnt/put-tree" && find . -printf '%y %p\n' | LC_ALL=C sort) || true
  [ "$listed_local" = "$listed_mount" ] || fail "the entries of $image differ from the folder's"
  umount "$mnt"
}
# The second round finds /put-tree there: it merges into it and overwrites every file.
for round in 1 2; do
  (cd "$fixtures" && "$wine" "$img_exe" -w put -r put.img put-tree /) || fail "put -r into put.img (round $round)"
  check_put put.img 0
  (cd "$fixtures" && "$wine" "$img_exe" -w put -r "put-mbr.img#2" put-tree /) ||
    fail "put -r into put-mbr.img#2, the logical partition (round $round)"
  check_put put-mbr.img $((47104 * 512))
done

# --- 5. the 32-bit build --------------------------------------------------------------
echo "== the 32-bit Windows build"
while [ ! -s "$win32_build/stage-build.rc" ] && kill -0 "$win32_pid" 2>/dev/null; do sleep 1; done
win32_rc=$(cat "$win32_build/stage-build.rc" 2>/dev/null || echo 1)
win32_pid=
if [ "$win32_rc" != 0 ]; then
  tail -50 "$win32_build/stage-build.log" >&2
  fail "the 32-bit Windows build"
elif [ "$win32_runs" = yes ]; then
  # Its own prefix: a 32-bit prefix for the 32-bit programs.
  (export WINEPREFIX=$win32_build/wineprefix
   rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX"
   cd "$win32_build" && ctest --output-on-failure -L windows -E '^test_(engine|fdisk)$' -j 2 --timeout 600) ||
    fail "the 32-bit Windows test programs"
else
  echo "windows.sh: this kernel runs no 32-bit programs (wine32 cannot start): the 32-bit programs are built, not run" >&2
fi

if [ -s "$mismatches" ]; then
  echo "windows.sh: $(wc -l <"$mismatches") mismatches" >&2
  exit 1
fi
echo "== the Windows stage passed"
