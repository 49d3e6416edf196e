#include "dispatch.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define QEL_X86 1
#endif

namespace {

constexpr Target kCompiledTargets[] = {
    Target::baseline,
#if defined(QEL_X86)
    Target::avx2,
    Target::avx512,
    Target::avx512_split,
#elif defined(__aarch64__)
    Target::neon,
#endif
};

#if defined(QEL_X86)
// AMD family 19h cores with AVX-512 (Zen 4) execute each 512-bit instruction as two 256-bit
// halves, and their broadcasts compete with the arithmetic for the same pipes; they get the
// kernels tuned for that. Intel cores and later AMD families run 512-bit vectors at full width.
bool splits_512_bit_vectors() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return false;
  const bool amd = ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163;  // "AuthenticAMD"
  if (!amd || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const unsigned base_family = (eax >> 8) & 0xf;
  const unsigned family = base_family == 0xf ? base_family + ((eax >> 20) & 0xff) : base_family;
  return family == 0x19;
}
#endif

Target best_target_for_this_cpu() {
#if defined(QEL_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    return splits_512_bit_vectors() ? Target::avx512_split : Target::avx512;
  }
  if (__builtin_cpu_supports("avx2")) return Target::avx2;
  return Target::baseline;
#elif defined(__aarch64__)
  return Target::neon;
#else
  return Target::baseline;
#endif
}

bool compiled_in(Target t) {
  for (Target c : kCompiledTargets) {
    if (c == t) return true;
  }
  return false;
}

// The process-wide choice; only the testing hook below ever changes it.
struct Choice {
  Target target;
  bool forced;
};

Choice& chosen() {
  static Choice c = {best_target_for_this_cpu(), false};
  return c;
}

}  // namespace

Target active_target() {
  return chosen().target;
}

bool target_forced() {
  return chosen().forced;
}

bool target_runs_here(Target t) {
  if (!compiled_in(t)) return false;
#if defined(QEL_KERNELS_FOR_BASELINE)
  // A check build whose wide kernels are compiled for the baseline (see matmul_tile.h).
  return true;
#endif
#if defined(QEL_X86)
  __builtin_cpu_init();
  if (t == Target::avx2) return __builtin_cpu_supports("avx2");
  if (is_avx512(t)) return __builtin_cpu_supports("avx512f");
#endif
  return true;
}

const char* target_name(Target t) {
  switch (t) {
    case Target::baseline:
      return "baseline";
    case Target::neon:
      return "neon";
    case Target::avx2:
      return "avx2";
    case Target::avx512:
      return "avx512";
    case Target::avx512_split:
      return "avx512_split";
  }
  return "unknown";
}

// The testing hook. Tests and benchmarks reach it through ctypes on the module's shared object,
// to run every version of every hot loop on one machine; the Python module never calls it, and
// nothing else changes the choice. Each function is a plain C symbol so that no Python object
// is involved.
extern "C" {

// The targets compiled into this binary, space-separated, narrowest first.
__attribute__((visibility("default"))) const char* qel_dispatch_targets() {
  static const char* const names = [] {
    static char buf[96] = {0};
    for (Target t : kCompiledTargets) {
      if (buf[0] != '\0') std::strcat(buf, " ");
      std::strcat(buf, target_name(t));
    }
    return buf;
  }();
  return names;
}

// The target in use now.
__attribute__((visibility("default"))) const char* qel_dispatch_active() {
  return target_name(active_target());
}

// Forces `name` for the whole process and returns 1, or returns 0 and changes nothing when the
// binary has no such target or this CPU cannot run it. A null or empty name restores the
// automatic choice.
__attribute__((visibility("default"))) int qel_dispatch_force(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    chosen() = {best_target_for_this_cpu(), false};
    return 1;
  }
  for (Target t : kCompiledTargets) {
    if (std::strcmp(name, target_name(t)) == 0) {
      if (!target_runs_here(t)) return 0;
      chosen() = {t, true};
      return 1;
    }
  }
  return 0;
}
}
