// Stands in for glibc's <sys/single_threaded.h> (glibc 2.32 and later) in the manylinux build.
// libstdc++ includes it whenever it exists, and Zig's copy refuses to compile for an older glibc;
// the flag it declares is defined by glibc_compat.cpp.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
extern char __libc_single_threaded;
#ifdef __cplusplus
}
#endif
