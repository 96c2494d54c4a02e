#!/usr/bin/env bash
# Installs what the build and the tests need, configures the sanitizer build with
# warnings as errors, builds everything and runs every test, runs the Windows stage
# (tools/windows.sh: the Windows build under wine64), then fuzzes the parsers of
# disk and pipe input for a minute each (tools/fuzz.sh). The sanitizer build is
# unoptimised: g++ 12 reports false -Wrestrict and -Wmaybe-uninitialized warnings inside
# libstdc++ at -O2, and the release build is what the benchmarks measure.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/packages.sh
install_packages build-essential cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev \
  e2fsprogs fdisk gdisk parted lvm2 ldmtool fuse3 libfuse3-dev pkg-config util-linux python3 kmod \
  clang libclang-rt-14-dev make rsync
# Loop devices for the root tests.
modprobe loop 2>/dev/null || true

build=${LEDRA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DLEDRA_SANITIZE=ON -DLEDRA_WERROR=ON
cmake --build "$build"
jobs=$(nproc)
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900)
# The Windows build, cross-built with mingw-w64 and run under wine64, against the Linux
# ledra-img of this build (tools/windows.sh).
bash tools/windows.sh "$build"
# The parsers of disk and pipe input under libFuzzer, a minute each.
bash tools/fuzz.sh 60
