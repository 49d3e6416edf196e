// The two symbols of a newer glibc that GCC's static libstdc++ refers to, for the manylinux
// build, which links that library against an older glibc (tools/wheel/manylinux.cmake). Both are
// hidden: the module's own copy of libstdc++ uses them, and nothing outside sees them.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" {

// glibc 2.32 sets this while the process has a single thread, so that reference counts may skip
// their atomic instructions. Zero claims "maybe several threads": always the atomic path, which is
// correct in every process.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

// glibc 2.36. std::random_device("default") takes it where the CPU offers neither RDSEED nor
// RDRAND (older or other x86 CPUs, every aarch64 one). Like glibc's, it draws from the kernel's
// generator and never fails: getentropy, else /dev/urandom, else the process ends.
__attribute__((visibility("hidden"))) uint32_t arc4random(void) {
  uint32_t value = 0;
  if (getentropy(&value, sizeof value) == 0) return value;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t got = read(fd, &value, sizeof value);
    close(fd);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
  }
  abort();
}

}  // extern "C"
