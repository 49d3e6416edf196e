// The CPU targets and the run-time choice among them. The binary is portable (baseline x86-64
// or aarch64); the hot loops and micro-kernels have versions for wider vectors, and each call
// site picks its version from active_target(), which is decided once per process from the CPU.
// Every version of a loop gives the same bits; only the speed differs.
//
// Everything the project knows about a target is one row of the table in dispatch.cpp: its
// name, what a CPU needs to run it and when the automatic choice takes it, the width of its
// vectors, its matrix-product kernels and its streaming thresholds. The choice, the streaming
// stores, the matrix product's registry and its planner all read that table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::compute {

enum class Target {
  baseline,      // two-double vectors: SSE2 on x86-64, the generic fallback elsewhere
  neon,          // aarch64: two-double NEON vectors with 32 registers
  avx2,          // 256-bit vectors, 16 registers
  avx512,        // 512-bit vectors on cores that execute them at full width
  avx512_split,  // the same instructions, tuned for cores that split them into 256-bit halves
};

// What the choice of a target reads of the CPU (all false and family 0 off x86-64).
struct CpuFacts {
  bool amd;         // the vendor is AuthenticAMD
  unsigned family;  // the family as cpuid reports it, extended family added
  bool avx2, avx512f;
};

// What a CPU needs for a target: the features its code is compiled for, and, for a target that
// the automatic choice gives to one family of AMD cores only, that family (0 for any CPU).
struct Needs {
  bool avx2, avx512f;
  unsigned amd_family;
};

// The bytes moved in all (result written and inputs read) from which a result streams, by what
// the operation reads beside it: about twice the result's size (c = a + b), about its size (a
// bias added to a matrix, a + a) or little (expand); and for a transpose, whose result's rows
// are written a line at a time each. See streaming.h.
struct StreamThresholds {
  int64_t two_inputs, one_input, copy, transpose;
};

namespace matmul {
struct KernelSet;
}

// One target: everything the project knows about it.
struct TargetRow {
  Target target;
  const char* name;  // as the testing hooks and the candidates' names spell it
  int lanes;         // doubles per vector of its loops (simd.h's vector type for it)
  Needs needs;
  const matmul::KernelSet* kernels;  // its matrix-product kernels (matmul_<target>.cpp)
  // The thresholds of the CPUs that the automatic choice gives this target: the built-in ones
  // of a process whose automatic choice it is.
  StreamThresholds streaming;
};

// The rows compiled into this binary, narrowest first; the first runs on every CPU of the
// architecture.
struct TargetTable {
  const TargetRow* rows;
  size_t count;
  const TargetRow* begin() const { return rows; }
  const TargetRow* end() const { return rows + count; }
};
TargetTable target_table();

// The row of a target compiled into this binary, or null.
const TargetRow* find_target(Target t);

// Whether a CPU with these facts has what the row's code needs.
bool runs_on(const TargetRow& row, const CpuFacts& cpu);

// The automatic choice for a CPU with these facts: the last row of the table that the CPU runs
// and whose family, if it names one, is the CPU's. Rows go from the narrowest vectors to the
// widest, and a row for one family of cores follows the row that every other CPU with the same
// features takes. A pure function of its argument, so that the tests can ask it about CPUs
// other than the one they run on.
Target target_for(const CpuFacts& cpu);

// This CPU's facts, read once (cpuid is slow under a hypervisor).
const CpuFacts& this_cpu();

// The target the hot loops use: the automatic choice for this CPU, unless a test has forced
// another.
Target active_target();
const TargetRow& active_row();

// Whether a test has forced the target (the matrix product then plans among that target's
// kernels only).
bool target_forced();

// Whether this binary holds code for the target and this CPU can execute it.
bool target_runs_here(Target t);

// The target's name ("baseline", "avx512_split", ...), "unknown" for one not compiled in.
const char* target_name(Target t);

}  // namespace qel::compute
