#include "dispatch.h"

#include <iterator>

#include "simd.h"
#include "testing.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define QEL_X86 1
#endif

namespace qel::compute {

namespace {

struct LanesOfTheVector {
  template <class V>
  static QEL_INLINE void run(int* lanes) {
    *lanes = simd::kLanes<V>;
  }
};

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

}  // namespace

CpuFacts this_cpu() {
  CpuFacts cpu = {false, 0, false, false};
#if defined(QEL_X86)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    cpu.amd = ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163;  // "AuthenticAMD"
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    const unsigned base_family = (eax >> 8) & 0xf;
    cpu.family = base_family == 0xf ? base_family + ((eax >> 20) & 0xff) : base_family;
  }
  __builtin_cpu_init();
  cpu.avx2 = __builtin_cpu_supports("avx2");
  cpu.avx512f = __builtin_cpu_supports("avx512f");
#endif
  return cpu;
}

namespace {

Target best_target_for_this_cpu() {
#if defined(QEL_X86)
  return target_for(this_cpu());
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

// The process-wide choice; only the testing hooks ever change it.
struct Choice {
  Target target;
  bool forced;
};

Choice& chosen() {
  static Choice c = {best_target_for_this_cpu(), false};
  return c;
}

}  // namespace

// AMD's family 19h is Zen 3 (no AVX-512) and Zen 4, whose 512-bit instructions run as two
// 256-bit halves; Zen 5 (family 1Ah) executes them at full width on its server and desktop parts,
// where the full-width kernels measured 0.86-0.92 of the 512-bit limit at 512^3 against 0.83-0.84
// for the split ones. A family that splits them elsewhere is still found by the planner, which
// times the candidates of every target that the CPU runs.
constexpr unsigned kAmdFamilySplit512 = 0x19;

Target target_for(const CpuFacts& cpu) {
  if (cpu.avx512f) {
    return cpu.amd && cpu.family == kAmdFamilySplit512 ? Target::avx512_split : Target::avx512;
  }
  if (cpu.avx2) return Target::avx2;
  return Target::baseline;
}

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

std::vector<Target> compiled_targets() {
  return std::vector<Target>(std::begin(kCompiledTargets), std::end(kCompiledTargets));
}

void force_target(Target t) {
  chosen() = {t, true};
}

void restore_automatic_target() {
  chosen() = {best_target_for_this_cpu(), false};
}

int vector_lanes() {
  int lanes = 0;
  simd::dispatch<LanesOfTheVector>(&lanes);
  return lanes;
}

}  // namespace qel::compute
