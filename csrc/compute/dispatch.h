// Run-time choice of instruction set. The binary is portable (baseline x86-64 or aarch64); the
// hot loops and micro-kernels have versions for wider vectors, and each call site picks its
// version from active_target(), which is decided once per process from the CPU's features.
// Every version of a loop gives the same bits; only the speed differs.
#pragma once

namespace qel::compute {

enum class Target {
  baseline,      // two-double vectors: SSE2 on x86-64, the generic fallback elsewhere
  neon,          // aarch64: two-double NEON vectors with 32 registers
  avx2,          // 256-bit vectors, 16 registers
  avx512,        // 512-bit vectors on cores that execute them at full width
  avx512_split,  // the same instructions, tuned for cores that split them into 256-bit halves
};

// What the choice of an x86-64 target reads of the CPU.
struct CpuFacts {
  bool amd;         // the vendor is AuthenticAMD
  unsigned family;  // the family as cpuid reports it, extended family added
  bool avx2, avx512f;
};

// The target for an x86-64 CPU with these facts: the widest it executes, with the split kernels
// for AMD family 19h cores with AVX-512 (Zen 4), which execute each 512-bit instruction as two
// 256-bit halves and whose broadcasts compete with the arithmetic for the same pipes. Intel
// cores and AMD's family 1Ah (Zen 5) run 512-bit vectors at full width. A pure function of its
// argument, so that the tests can ask it about CPUs other than the one they run on.
Target target_for(const CpuFacts& cpu);

// This CPU's facts (all false and family 0 off x86-64). Reads cpuid, which is slow under a
// hypervisor: callers keep what they derive from it.
CpuFacts this_cpu();

// The target the hot loops use: the best one for this CPU, unless a test has forced another.
Target active_target();

// Whether a test has forced the target (the matrix product then plans among that target's
// kernels only).
bool target_forced();

// Whether this binary holds code for the target and this CPU can execute it.
bool target_runs_here(Target t);

// The target's name as the testing hooks spell it ("baseline", "avx512_split", ...).
const char* target_name(Target t);

// True for targets whose code uses 512-bit instructions.
inline bool is_avx512(Target t) {
  return t == Target::avx512 || t == Target::avx512_split;
}

}  // namespace qel::compute
