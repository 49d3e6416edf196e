#!/usr/bin/env bash
# Builds the engine's matrix product for aarch64 with the project's flags and runs matmul_check
# under qemu. Needs Debian's g++-aarch64-linux-gnu and qemu-user-static.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/aarch64
mkdir -p "$out"
aarch64-linux-gnu-g++ -std=c++17 -O3 -Wall -Wextra -Werror -ffp-contract=off -fno-fast-math \
  -static -Icsrc/compute tests/aarch64/matmul_check.cpp csrc/compute/matmul*.cpp csrc/compute/dispatch.cpp \
  -o "$out/matmul_check"
# The same check as the x86 suite: no fused multiply-add in what was built.
if aarch64-linux-gnu-objdump -d "$out/matmul_check" | grep -E '\s(fml[as]|fn?m(add|sub))\s'; then
  echo "fused multiply-add instructions in the aarch64 build" >&2
  exit 1
fi
qemu-aarch64-static "$out/matmul_check"
