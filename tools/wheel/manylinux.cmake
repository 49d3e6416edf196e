# The toolchain of the manylinux wheel (`make wheel`): the module is compiled by the system's GCC,
# as in the ordinary build (the same code, the same flags, the same link-time optimisation of the
# binding layer), but against the headers of an older glibc, and linked by Zig against stubs that
# carry that glibc's symbol versions, so that it loads on every system with that glibc or a newer
# one. Zig (the ziglang package) provides the headers, the stubs and the linker.
#
# GCC's libstdc++ is linked in statically and kept out of the dynamic symbol table (exports.map),
# GCC's unwinder stays a shared library (libgcc_s.so.1, on every glibc system), and GCC's libgcc.a
# comes ahead of Zig's runtime: that runtime leaves the CPU model that __builtin_cpu_supports
# reads empty (every CPU would get the narrowest kernels), and it is one object that also defines
# exp, log and sqrt, which replace libm's once anything pulls it in (tools/check_dist.py refuses a
# module whose exp, log or sqrt is not libm's).
#
# Zig's own Clang and libc++ were the first choice and are not used: libc++ opens
# random_device("default") as a file name and words its errors differently, and Clang's code for
# the module's exp loops ran log-softmax up to 1.7 times slower.
#
#   -DCMAKE_TOOLCHAIN_FILE=tools/wheel/manylinux.cmake -DQEL_ZIG=/path/to/zig
#   [-DQEL_GLIBC=2.26] [-DQEL_GCC=g++]
#
# QEL_ZIG is the zig executable of the ziglang package (pyproject.toml's dependency group "dist");
# QEL_GCC is the GCC (9 or later) that compiles, with its libstdc++ headers and static libraries.

set(QEL_ZIG "" CACHE FILEPATH "The zig executable")
set(QEL_GLIBC "2.26" CACHE STRING "The oldest glibc the module must load on")
set(QEL_GCC "g++" CACHE STRING "The GCC that compiles and provides the C++ standard library")
# Try-compile projects read this file again and need the same answers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QEL_ZIG QEL_GLIBC QEL_GCC)
if(NOT QEL_ZIG)
  message(FATAL_ERROR "QEL_ZIG must name the zig executable (python -m ziglang's)")
endif()

set(CMAKE_CXX_COMPILER "${QEL_GCC}")
set(zig_cxx "${QEL_ZIG}" c++ -target "${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu.${QEL_GLIBC}")

# The folders of a compiler's #include <...> search list, in its order, that match a pattern.
function(search_list out pattern)
  execute_process(COMMAND ${ARGN} -x c++ -E -v /dev/null -o /dev/null WORKING_DIRECTORY /
                  ERROR_VARIABLE said RESULT_VARIABLE failed)
  string(REGEX MATCH "search starts here:\n(.*)End of search list" _ "${said}")
  if(failed OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "${ARGN} -E -v: ${said}")
  endif()
  string(REGEX REPLACE "[ \t]*\n[ \t]*" ";" dirs "${CMAKE_MATCH_1}")
  set(flags "")
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "${pattern}")
      get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR /)
      string(APPEND flags " -isystem ${dir}")
    endif()
  endforeach()
  if(NOT flags)
    message(FATAL_ERROR "no folder matching ${pattern} in the search list of ${ARGN}")
  endif()
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

function(gcc_file out name)
  execute_process(COMMAND ${QEL_GCC} -print-file-name=${name} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${QEL_GCC} has no ${name}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# GCC's own headers (libstdc++'s, then its intrinsics'), then Zig's glibc and Linux headers for
# the target in place of the build machine's; include/ comes first with the one header of a newer
# glibc that libstdc++ looks for (see include/sys/single_threaded.h). Zig's glibc headers take the
# glibc minor version from __GLIBC_MINOR__, as its own driver passes it.
search_list(libstdcxx_includes "/c\\+\\+/" ${QEL_GCC})
search_list(glibc_includes "/libc/include/" ${zig_cxx} -nostdinc++)
gcc_file(gcc_include include)
string(REGEX MATCH "^[0-9]+\\.([0-9]+)$" _ "${QEL_GLIBC}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -I${CMAKE_CURRENT_LIST_DIR}/include${libstdcxx_includes}")
string(APPEND CMAKE_CXX_FLAGS_INIT
       " -isystem ${gcc_include}${glibc_includes} -D__GLIBC_MINOR__=${CMAKE_MATCH_1}")

# What GCC's static libstdc++, built against a newer glibc, takes from it (see the source).
set(QEL_TOOLCHAIN_SOURCES "${CMAKE_CURRENT_LIST_DIR}/glibc_compat.cpp")

# The module is linked in two steps: GCC joins its objects into one, running the link-time
# optimisation that pybind11 asks for (one partition: GCC 12 fails in its partitioner when it
# links incrementally), then Zig links that object with the C++ runtime against the stubs.
# Executables (only the compiler checks make any) link as usual, for the build machine.
gcc_file(libstdcxx_static libstdc++.a)
gcc_file(libgcc_static libgcc.a)
gcc_file(libgcc_shared libgcc_s.so.1)
list(JOIN zig_cxx " " zig_link)
string(JOIN " " join_objects "<CMAKE_CXX_COMPILER> <LANGUAGE_COMPILE_FLAGS> <LINK_FLAGS>"
            "-r -nostdlib -flinker-output=nolto-rel -flto-partition=one -o <TARGET>.o <OBJECTS>")
string(JOIN " " link_module "${zig_link} -O3 -shared -nostdlib++"
            "-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/exports.map"
            "-o <TARGET> <TARGET>.o <LINK_LIBRARIES>"
            "\"${libstdcxx_static}\" \"${libgcc_static}\" \"${libgcc_shared}\"")
set(CMAKE_CXX_CREATE_SHARED_MODULE "${join_objects}" "${link_module}")
