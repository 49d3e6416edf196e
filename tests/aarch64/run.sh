#!/usr/bin/env bash
# Builds the compute layer for aarch64 with the project's flags and runs matmul_check under qemu.
# Needs Debian's g++-aarch64-linux-gnu and qemu-user-static.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/aarch64
mkdir -p "$out"
# The compute layer's sources as the build lists them, and the check.
mapfile -t sources < <(sed 's|^|csrc/compute/|' csrc/compute/sources.txt)
# The flags that keep results exact, as every build takes them.
mapfile -t exact < <(grep '^-' csrc/exact_flags.txt)
objects=() pids=()
for src in tests/aarch64/matmul_check.cpp "${sources[@]}"; do
  obj="$out/$(basename "${src%.cpp}").o"
  aarch64-linux-gnu-g++ -std=c++17 -O3 -Wall -Wextra -Werror "${exact[@]}" -Icsrc/compute \
    -c "$src" -o "$obj" &
  objects+=("$obj") pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
# The same check as the x86 suite: no fused multiply-add in what was built (the C library that
# the static link adds has its own, in exp and log).
if aarch64-linux-gnu-objdump -d "${objects[@]}" | grep -E '\s(fml[as]|fn?m(add|sub))\s'; then
  echo "fused multiply-add instructions in the aarch64 build" >&2
  exit 1
fi
aarch64-linux-gnu-g++ -static "${objects[@]}" -o "$out/matmul_check"
qemu-aarch64-static "$out/matmul_check"
