#!/usr/bin/env bash
# Runs the system on a demo machine. As root:
#
#   bash tools/demo.sh          builds (installing the packages it needs), makes a fresh
#                               demo machine with an MBR disk (ext2, ext3) and a GPT disk
#                               (ext4), starts the service with "AutoMount" set, and shows
#                               the mounted volumes' files through their drive folders
#   bash tools/demo.sh stop     stops the service (SIGTERM): every volume is unmounted; then
#                               e2fsck -fn checks each file system and tells its verdict;
#                               the exit status is non-zero when a volume is not clean
#
# The machine lives in LEDRA_DEMO (default /tmp/ledra-demo); the build in LEDRA_BUILD_DIR
# (default build). While it runs, LEDRA_MACHINE=$LEDRA_DEMO build/bin/ledractl ... talks to
# the service, and the drive folders are $LEDRA_DEMO/drives/<letter>.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh

machine=${LEDRA_DEMO:-/tmp/ledra-demo}
build=${LEDRA_BUILD_DIR:-build}
bin=$build/bin
key='SOFTWARE\Velmora Software\Ledra for Windows\service'
mib=$((1024 * 1024))

# The file systems of the demo disks: disk image, offset in MiB, size in MiB, kind, label.
volumes=(
  "mbr.img 1 16 ext2 demo-ext2"
  "mbr.img 17 24 ext3 demo-ext3"
  "gpt.img 1 32 ext4 demo-ext4"
)

ctl() { LEDRA_MACHINE=$machine "$bin/ledractl" "$@"; }

service_pid() {
  local pid
  pid=$(cat "$machine/service.pid" 2>/dev/null) || return 1
  kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# e2fsck -fn on each demo file system: its verdict per volume; non-zero when any volume is
# not clean (e2fsck's whole report is shown for it).
check_volumes() {
  local line image offset size kind label report status failed=0
  for line in "${volumes[@]}"; do
    read -r image offset size kind label <<<"$line"
    dd if="$machine/images/$image" of="$machine/check.img" bs=$mib skip="$offset" count="$size" status=none
    status=0
    report=$(e2fsck -fn "$machine/check.img" 2>&1) || status=$?
    if [ "$status" -eq 0 ]; then
      printf '%-10s clean: %s\n' "$label" "$(tail -n 1 <<<"$report")"
    else
      printf '%-10s NOT CLEAN (e2fsck exit status %s):\n' "$label" "$status"
      sed 's/^/    /' <<<"$report"
      failed=1
    fi
  done
  rm -f "$machine/check.img"
  if [ "$failed" -ne 0 ]; then
    echo "a volume is not clean" >&2
    return 1
  fi
}

# The mounts below the machine's folder, one mount point a line.
machine_mounts() {
  awk -v root="$machine/" 'index($5, root) == 1 { print $5 }' /proc/self/mountinfo
}

# A killed service leaves its drive folders as mounts without a server: they are detached,
# so the folders (and the machine) can go.
detach_dead_mounts() {
  local folder count=0
  while read -r folder; do
    [ -n "$folder" ] || continue
    umount -l "$folder" && count=$((count + 1))
  done < <(machine_mounts)
  [ "$count" -eq 0 ] || echo "detached $count mounts that a killed service left behind"
}

stop() {
  local pid
  if ! pid=$(service_pid); then
    echo "the demo service is not running"
    detach_dead_mounts
    if [ -f "$machine/service.pid" ]; then
      # It ended without a stop (killed, or crashed): its volumes may be in any state.
      echo "it ended without being stopped"
      rm -f "$machine/service.pid"
      check_volumes
    fi
    return
  fi
  kill -TERM "$pid"
  for _ in $(seq 1200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "the service did not stop within 120 s" >&2
    return 1
  fi
  rm -f "$machine/service.pid"
  local left
  left=$(machine_mounts | wc -l)
  echo "service stopped; mounts left on the machine: $left"
  check_volumes
  if [ "$left" -ne 0 ]; then
    echo "mounts are left on the machine" >&2
    detach_dead_mounts
    return 1
  fi
}

build_it() {
  install_packages build-essential cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev \
    libbenchmark-dev e2fsprogs fdisk gdisk fuse3 libfuse3-dev
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" --target ledra-service ledractl
}

make_machine() {
  detach_dead_mounts
  rm -rf "$machine"
  mkdir -p "$machine/images" "$machine/files"
  local files=$machine/files
  truncate -s 48M "$machine/images/mbr.img"
  truncate -s 40M "$machine/images/gpt.img"
  local line image offset size kind label
  for line in "${volumes[@]}"; do
    read -r image offset size kind label <<<"$line"
    rm -rf "$files" && mkdir -p "$files/notes"
    echo "Hello from the $kind volume \"$label\" on $image." >"$files/hello.txt"
    printf 'one\ntwo\nthree\n' >"$files/notes/list.txt"
    cp /etc/os-release "$files/notes/os-release"
    mke2fs -q -F -t "$kind" -L "$label" -d "$files" -E offset=$((offset * mib)) \
      "$machine/images/$image" "${size}M"
  done
  rm -rf "$files"
  # The tables go on after the file systems: mke2fs on a whole image wipes a GPT it finds.
  printf 'label: dos\nlabel-id: 0x1ed2a001\nstart=2048, size=32768, type=83\nstart=34816, size=49152, type=83\n' |
    sfdisk -q "$machine/images/mbr.img"
  sgdisk -o -n 1:2048:+32M -t 1:8300 "$machine/images/gpt.img" >/dev/null
  ctl machine disks "$machine/images/mbr.img" "$machine/images/gpt.img" >/dev/null
  ctl machine reg set "$key" AutoMount dword 1 >/dev/null
}

start() {
  LEDRA_MACHINE=$machine nohup "$bin/ledra-service" >"$machine/service.out" 2>&1 &
  echo $! >"$machine/service.pid"
  # Running, its pipe served, and the three volumes mounted.
  for _ in $(seq 600); do
    service_pid >/dev/null || { cat "$machine/service.out" >&2; echo "the service ended" >&2; return 1; }
    [ "$(ctl list 2>/dev/null | awk '$1 ~ /^[0-9]+$/ && $6 == "yes"' | wc -l)" -ge ${#volumes[@]} ] && return 0
    sleep 0.1
  done
  echo "the volumes were not mounted within 60 s" >&2
  return 1
}

show() {
  ctl list
  local folder
  for folder in "$machine"/drives/[D-Z]; do
    [ -d "$folder" ] || continue
    echo
    echo "== drive ${folder##*/}: ($folder)"
    ls -l "$folder"
    cat "$folder/hello.txt"
    cat "$folder/notes/list.txt"
  done
  echo
  echo "The service runs (pid $(service_pid)); its log: $(ls "$machine"/ledra_for_win*.log)."
  echo "Try: LEDRA_MACHINE=$machine $bin/ledractl list"
  echo "Stop it with: bash tools/demo.sh stop"
}

case "${1:-run}" in
  stop) stop ;;
  run)
    if service_pid >/dev/null; then stop || echo "the last demo did not end cleanly: a fresh machine is made"; fi
    build_it
    make_machine
    start
    show
    ;;
  *) echo "usage: bash tools/demo.sh [stop]" >&2; exit 2 ;;
esac
