# The compiler of the manylinux wheel (`make wheel`): Zig's Clang, which compiles against the
# headers of an older glibc and links against stubs that carry that glibc's symbol versions, so
# that the module loads on every system with that glibc or a newer one. The C++ standard library
# is GCC's, as in the ordinary build (the same random_device, the same messages, the same
# pybind11 ABI), linked in statically and kept out of the dynamic symbol table; Zig's own libc++
# opens random_device("default") as a file name and words its errors differently. GCC's unwinder
# stays a shared library (libgcc_s.so.1, on every glibc system), and GCC's libgcc.a, linked
# ahead of Zig's runtime, gives the builtins: Zig's runtime leaves the CPU model that
# __builtin_cpu_supports reads empty (every CPU would get the narrowest kernels), and it is one
# object that also defines exp, log and sqrt, which replace libm's once anything pulls it in
# (tools/check_dist.py refuses a module whose exp, log or sqrt is not libm's).
#
#   -DCMAKE_TOOLCHAIN_FILE=tools/wheel/manylinux.cmake -DQEL_ZIG=/path/to/zig
#   [-DQEL_GLIBC=2.26] [-DQEL_GCC=g++]
#
# QEL_ZIG is the zig executable of the ziglang package (pyproject.toml's dependency group "dist");
# QEL_GCC is the GCC whose libstdc++ headers and static libraries are used.

set(QEL_ZIG "" CACHE FILEPATH "The zig executable")
set(QEL_GLIBC "2.26" CACHE STRING "The oldest glibc the module must load on")
set(QEL_GCC "g++" CACHE STRING "The GCC that provides the C++ standard library")
# Try-compile projects read this file again and need the same answers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QEL_ZIG QEL_GLIBC QEL_GCC)
if(NOT QEL_ZIG)
  message(FATAL_ERROR "QEL_ZIG must name the zig executable (python -m ziglang's)")
endif()

set(zig_target "${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu.${QEL_GLIBC}")
set(CMAKE_CXX_COMPILER "${QEL_ZIG}" c++ -target ${zig_target})

function(gcc_file name out)
  execute_process(COMMAND ${QEL_GCC} -print-file-name=${name} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${QEL_GCC} has no ${name}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# GCC's C++ header folders, in GCC's own order: the ones of its search list that hold libstdc++.
execute_process(COMMAND ${QEL_GCC} -x c++ -E -v - INPUT_FILE /dev/null OUTPUT_QUIET
                ERROR_VARIABLE gcc_search RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${QEL_GCC} -E -v: ${gcc_search}")
endif()
string(REGEX MATCH "search starts here:\n(.*)End of search list" _ "${gcc_search}")
string(REGEX REPLACE "[ \t]*\n[ \t]*" ";" gcc_dirs "${CMAKE_MATCH_1}")
set(libstdcxx_includes "")
foreach(dir IN LISTS gcc_dirs)
  if(dir MATCHES "/c\\+\\+/")
    string(APPEND libstdcxx_includes " -I${dir}")
  endif()
endforeach()
if(NOT libstdcxx_includes)
  message(FATAL_ERROR "no libstdc++ headers in the search list of ${QEL_GCC}")
endif()

gcc_file(libstdc++.a libstdcxx_static)
gcc_file(libgcc.a libgcc_static)
gcc_file(libgcc_s.so.1 libgcc_shared)

# Zig puts its glibc headers first among the system folders, so libstdc++'s come in with -I
# (each of its headers declares itself a system header); include/ goes before them with the one
# header of a newer glibc that libstdc++ looks for (see include/sys/single_threaded.h).
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc++ -I${CMAKE_CURRENT_LIST_DIR}/include${libstdcxx_includes} -g0 -fomit-frame-pointer")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-nostdlib++")
endforeach()
# The build machine's libgcc_s.so.1 refers to its own, newer glibc; the module runs with the
# libgcc_s of the system it is installed on. Only executables (the compiler checks) check what a
# shared library refers to.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--allow-shlib-undefined")
# Only the module's entry point and its testing hooks stay visible to the dynamic linker.
string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT
       " -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/exports.map")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT
    "\"${libstdcxx_static}\" \"${libgcc_shared}\" \"${libgcc_static}\"")

# What GCC's static libstdc++, built against a newer glibc, takes from it (see the source).
set(QEL_TOOLCHAIN_SOURCES "${CMAKE_CURRENT_LIST_DIR}/glibc_compat.cpp")
