#include "dispatch.h"

#include <iterator>

#include "process_state.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define QEL_X86 1
#endif

namespace qel::compute {

// The matrix-product kernels of each target, each in its matmul_<target>.cpp.
namespace matmul {
extern const KernelSet kBaselineKernels;
#if defined(QEL_X86)
extern const KernelSet kAvx2Kernels;
extern const KernelSet kAvx512Kernels;
extern const KernelSet kAvx512SplitKernels;
#elif defined(__aarch64__)
extern const KernelSet kNeonKernels;
#endif
}  // namespace matmul

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// Streaming thresholds measured on an AMD Zen 3 (32 MB of L3 per core complex, shared with
// other work): a streamed c = a + b breaks even at 8 to 16 MB in all and expand's copies at
// about 17 MB; below, the result and the inputs stay cached from one run to the next, and
// ordinary stores win by up to a factor of 2 (copies) and 1.2 (sums). Transposes were not
// measured there and take the same. Targets whose CPUs were not measured take these; aarch64
// stores as usual either way (simd::stream).
constexpr StreamThresholds kMeasuredOnZen3 = {16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB};

// Measured on an AMD Zen 5 (family 1Ah; 32 MB of L3 per core complex, under KVM beside other
// work), the one CPU with AVX-512 at full width measured: one core's streaming stores reach
// memory at about 42 GB/s, while ordinary stores into lines that the L3 holds run at about
// 115 GB/s, so streaming pays only where the cached traffic spills to memory. c = a + b breaks
// even at 16 to 18 MB moved, a bias added to a matrix at 22 to 32 MB and expand's copies at
// about 64 MB; streamed below that, a copy of 16 to 44 MB took 1.2 to 2.5 times as long and a
// bias add of 22 MB 1.3 times. Transposes, whose ordinary stores land a result row apart, broke
// even at 15 to 16 MiB (1000^2, 1024^2); streamed, 20 to 32 MiB (1152^2 to 1448^2) took 0.5 to
// 0.65 of the time, where the threshold of a copy of that size read beside it left them cached.
constexpr StreamThresholds kMeasuredOnZen5 = {16 * kMiB, 32 * kMiB, 64 * kMiB, 16 * kMiB};

// AMD's family 19h is Zen 3 (no AVX-512) and Zen 4, whose 512-bit instructions run as two
// 256-bit halves; Zen 5 (family 1Ah) executes them at full width on its server and desktop
// parts, where the full-width kernels measured 0.86-0.92 of the 512-bit limit at 512^3 against
// 0.83-0.84 for the split ones. A family that splits them elsewhere is still found by the
// planner, which times the candidates of every target that the CPU runs.
constexpr unsigned kAmdZen4Family = 0x19;

// Every target compiled in, narrowest first (see target_for for the order). The AVX-512 kernels
// are compiled for avx512f, which includes AVX2's instructions.
// clang-format off
const TargetRow kTable[] = {
    // target              name            lanes  needs: avx2, avx512f, only this AMD family
    //  its matrix-product kernels, the streaming thresholds of the CPUs that it is chosen for
    {Target::baseline,     "baseline",     2,     {false, false, 0},
     &matmul::kBaselineKernels, kMeasuredOnZen3},
#if defined(QEL_X86)
    {Target::avx2,         "avx2",         4,     {true, false, 0},
     &matmul::kAvx2Kernels, kMeasuredOnZen3},
    {Target::avx512,       "avx512",       8,     {true, true, 0},
     &matmul::kAvx512Kernels, kMeasuredOnZen5},
    {Target::avx512_split, "avx512_split", 8,     {true, true, kAmdZen4Family},
     &matmul::kAvx512SplitKernels, kMeasuredOnZen3},
#elif defined(__aarch64__)
    {Target::neon,         "neon",         2,     {false, false, 0},
     &matmul::kNeonKernels, kMeasuredOnZen3},
#endif
};
// clang-format on

CpuFacts read_this_cpu() {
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
  // These also ask whether the operating system saves the wide registers.
  __builtin_cpu_init();
  cpu.avx2 = __builtin_cpu_supports("avx2");
  cpu.avx512f = __builtin_cpu_supports("avx512f");
#endif
  return cpu;
}

}  // namespace

TargetTable target_table() {
  return {kTable, std::size(kTable)};
}

const TargetRow* find_target(Target t) {
  for (const TargetRow& row : target_table()) {
    if (row.target == t) return &row;
  }
  return nullptr;
}

bool runs_on(const TargetRow& row, const CpuFacts& cpu) {
  return (cpu.avx2 || !row.needs.avx2) && (cpu.avx512f || !row.needs.avx512f);
}

Target target_for(const CpuFacts& cpu) {
  Target choice = kTable[0].target;
  for (const TargetRow& row : target_table()) {
    const unsigned family = row.needs.amd_family;
    if (runs_on(row, cpu) && (family == 0 || (cpu.amd && cpu.family == family))) {
      choice = row.target;
    }
  }
  return choice;
}

const CpuFacts& this_cpu() {
  static const CpuFacts cpu = read_this_cpu();
  return cpu;
}

Target active_target() {
  return process_state().target->target;
}

const TargetRow& active_row() {
  return *process_state().target;
}

bool target_forced() {
  return process_state().target_forced;
}

bool target_runs_here(Target t) {
  const TargetRow* row = find_target(t);
  if (row == nullptr) return false;
#if defined(QEL_KERNELS_FOR_BASELINE)
  // A check build whose wide kernels are compiled for the baseline (see matmul_tile.h).
  return true;
#else
  return runs_on(*row, this_cpu());
#endif
}

const char* target_name(Target t) {
  const TargetRow* row = find_target(t);
  return row == nullptr ? "unknown" : row->name;
}

}  // namespace qel::compute
