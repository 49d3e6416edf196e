// The floor under the rows that move values without changing them much (transposes, layer
// normalisation): the C library's memcpy of the same bytes from one block to another, both
// allocated as the module allocates a tensor's values (64-byte aligned, transparent huge pages
// asked for from 4 MiB on). Built and run by bench/run.py with the project's compiler.
//
// argv[1] is the number of bytes, argv[2] the number of repeats. Prints the median seconds of
// one copy, each repeat timing enough copies back to back to last about 10 ms.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kAlignment = 64, kHugePagesFrom = size_t{4} << 20;

char* allocate(size_t bytes) {
  char* raw = static_cast<char*>(std::malloc(bytes + kAlignment));
  if (raw == nullptr) return nullptr;
  const uintptr_t block =
      (reinterpret_cast<uintptr_t>(raw) + kAlignment) & ~uintptr_t{kAlignment - 1};
#if defined(MADV_HUGEPAGE)
  if (bytes >= kHugePagesFrom) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (block + page - 1) / page * page, end = (block + bytes) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
  char* p = reinterpret_cast<char*>(block);
  std::memset(p, 1, bytes);  // every page touched before the first copy
  return p;
}

double seconds_of(char* dst, const char* src, size_t bytes, long copies) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < copies; ++i) {
    std::memcpy(dst, src, bytes);
    __asm__ volatile("" : : "r"(dst) : "memory");  // every copy happens
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: copy_limit <bytes> <repeats>\n");
    return 2;
  }
  const long long asked = std::atoll(argv[1]);
  const int repeats = std::atoi(argv[2]);
  if (asked < 1 || repeats < 1) {
    std::fprintf(stderr, "copy_limit: bad arguments\n");
    return 2;
  }
  const size_t bytes = static_cast<size_t>(asked);
  char* src = allocate(bytes);
  char* dst = allocate(bytes);
  if (src == nullptr || dst == nullptr) {
    std::fprintf(stderr, "copy_limit: out of memory\n");
    return 2;
  }
  long copies = 1;
  while (seconds_of(dst, src, bytes, copies) < 0.01 && copies < (1L << 24)) copies *= 2;
  std::vector<double> seconds;
  for (int r = 0; r < repeats; ++r) seconds.push_back(seconds_of(dst, src, bytes, copies) / copies);
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.9g\n", seconds[seconds.size() / 2]);
  return 0;
}
