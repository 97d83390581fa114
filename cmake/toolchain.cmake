# Compiler switches shared by every target: warnings, sanitizers in CI, ccache and mold when present.
option(PM_WERROR "Treat warnings as errors" OFF)
option(PM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(PM_BUILD_BENCH "Build the benchmarks in bench/" OFF)

if(DEFINED ENV{CI} AND "$ENV{CI}" STREQUAL "true")
  set(PM_WERROR ON CACHE BOOL "" FORCE)
  set(PM_SANITIZE ON CACHE BOOL "" FORCE)
endif()

add_compile_options(-Wall -Wextra)
if(PM_WERROR)
  add_compile_options(-Werror)
endif()

if(PM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitized build favours compile time: -O0 with line tables only.
  set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g1" CACHE STRING "" FORCE)
  set(CMAKE_C_FLAGS_DEBUG "-O0 -g1" CACHE STRING "" FORCE)
else()
  set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g1" CACHE STRING "" FORCE)
endif()

find_program(PM_CCACHE ccache)
if(PM_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${PM_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${PM_CCACHE})
endif()

find_program(PM_MOLD mold)
if(PM_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
