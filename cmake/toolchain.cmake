# Compiler switches shared by every target: warnings, sanitizers in CI, ccache and mold when present.
option(PM_WERROR "Treat warnings as errors" OFF)
option(PM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(PM_BUILD_BENCH "Build the benchmarks in bench/" OFF)
# Off checks that every file includes what it uses (the precompiled headers hide a missing one).
option(PM_PCH "Precompile the standard, JSON, Asio and gtest headers" ON)

# CI=true in the environment of a configure turns both on. The choice is kept in the cache, so a
# re-configure that the build starts by itself (after a CMake file changed) keeps it; `make`
# passes CI on every configure, so a later plain `make run` builds without sanitizers again.
set(PM_CI "$ENV{CI}" CACHE STRING "true: sanitizers and -Werror, as in CI")
if(DEFINED ENV{CI})
  set(PM_CI "$ENV{CI}" CACHE STRING "true: sanitizers and -Werror, as in CI" FORCE)
endif()
set(pm_werror ${PM_WERROR})
set(pm_sanitize ${PM_SANITIZE})
if(PM_CI STREQUAL "true")
  set(pm_werror ON)
  set(pm_sanitize ON)
endif()

# A dropped pm::Result (it is [[nodiscard]]) is an error in every build, not only with -Werror.
add_compile_options(-Wall -Wextra -Werror=unused-result)
# Every file is compiled for threads (GTK's and GIO's flags would otherwise give a few libraries
# -pthread and the rest not, and a precompiled header serves only files compiled alike).
add_compile_options(-pthread)
if(pm_werror)
  add_compile_options(-Werror)
endif()

# The debug build favours compile time: -O0 with line tables only, and in CI none at all. Line
# tables give a sanitizer report file:line for the product's frames, but cost about a fifth of a
# sanitized file's compile; without them a report still names every function. PM_LINE_TABLES
# chooses (empty: off in CI, on otherwise).
set(PM_LINE_TABLES "" CACHE STRING "ON or OFF: line tables in the debug build; empty: off in CI, on otherwise")
set(pm_line_tables ${PM_LINE_TABLES})
if(pm_line_tables STREQUAL "")
  if(PM_CI STREQUAL "true")
    set(pm_line_tables OFF)
  else()
    set(pm_line_tables ON)
  endif()
endif()
if(pm_line_tables)
  set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g1")
  set(CMAKE_C_FLAGS_DEBUG "-O0 -g1")
else()
  set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g0")
  set(CMAKE_C_FLAGS_DEBUG "-O0 -g0")
endif()
if(pm_sanitize)
  # Without the alignment check: both targets (x86-64, arm64) load misaligned data as they load
  # aligned data, the code reads wire and file formats through memcpy or checked offsets, and the
  # check at every access made the sanitized objects 8% larger and their compile about 3-5% longer.
  # A null pointer is still reported by UBSan, and its dereference by ASan.
  # Without the function check too: it gives every function the type information of its signature,
  # which a started program binds to the C++ library one relocation each (54,000 in a test
  # program, at every start of every sanitized process), and it makes the code 10% larger. It checks
  # only calls through a function pointer of another type, which this C++ code makes nowhere (the
  # toolkit calls our C callbacks from code that is not instrumented); virtual calls keep the vptr
  # check.
  # Without the null check: a null pointer that is read or written through faults, and
  # AddressSanitizer reports the fault with its stack, as the check would. At -O0 the check sits
  # at every member access and reference binding: it was 38% of a sanitized library's code, a
  # fifth of its compile, and 80% of the static data that the leak check scans at every exit of
  # every sanitized process. What only the check saw (a member function called through null that
  # touches no member, a reference bound to null and never read) goes unreported.
  # Without the use-after-return check (off by default in this compiler's earlier releases): it gave
  # every call a frame of its own on the heap, about a tenth of a test run's CPU and a twentieth of
  # a sanitized compile. A coroutine's locals live in its heap frame, which AddressSanitizer still
  # watches; what goes unreported is a plain function's local read through a pointer kept after
  # the function returned.
  add_compile_options(-fsanitize-address-use-after-return=never)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,function,null -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/ubsan-ignorelist.txt)
  add_link_options(-fsanitize=address,undefined)
  # Sanitized programs carry about two million relative relocations (the sanitizers' metadata), which
  # a position-independent program applies at every start: linked at a fixed address, a test
  # process starts in about half the CPU time. The sanitized build is for tests only.
  add_link_options(-no-pie)
endif()

# Paths below the source root are hashed relative to it, so a clone in another folder (CI's)
# reuses what a build with the same flags left in the cache.
find_program(PM_CCACHE ccache)
if(PM_CCACHE)
  # The sloppiness lets ccache cache objects built with a precompiled header.
  set(pm_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${PM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${pm_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${pm_launcher})
endif()

# A precompiled header without its build time in it, so ccache can hash it.
if(PM_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

find_program(PM_MOLD mold)
if(PM_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
# A program records only the shared libraries it calls. Without this every test program loaded
# GTK, WebKit and the rest (about 200 libraries), and their unresolved names pulled unrelated
# parts of the static libraries in: a test process spent about half a second starting.
add_link_options(-Wl,--as-needed)
