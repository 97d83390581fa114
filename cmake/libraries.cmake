# What nearly every file includes, parsed once per target instead of once per file.
set(PM_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp> <tl/expected.hpp> <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>)

# The definitions every library is compiled with (and so the shared precompiled header too).
function(pm_library_definitions target)
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_EXPERIMENTAL_STRING_VIEW)
  # Optimised Clang 16 code may keep a thread_local's address across a coroutine's suspension, so
  # a coroutine resumed on another worker takes and gives back frames in the first worker's
  # cache of recycled Asio frames while that worker uses it too: the heap is corrupted (seen in
  # Release only, under load, never with one worker). Optimised builds allocate frames plainly.
  target_compile_definitions(${target} PUBLIC $<$<NOT:$<CONFIG:Debug>>:BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING>)
endfunction()

# One precompiled header serves every library: they share their flags, and building it once
# instead of once per library saves a few seconds of compiling per library. A library's own
# definitions on top of these are fine; one that changes a shared flag needs a header of its own.
if(PM_PCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pm_pch.cpp CONTENT "")
  add_library(pm_pch OBJECT ${CMAKE_BINARY_DIR}/pm_pch.cpp)
  target_link_libraries(pm_pch PRIVATE tl::expected nlohmann_json::nlohmann_json Boost::headers)
  pm_library_definitions(pm_pch)
  target_precompile_headers(pm_pch PRIVATE ${PM_PCH_HEADERS})
endif()

# Files a batch holds at most. Each batch instantiates and emits the same JSON, gtest and Asio
# templates again, so fewer, larger batches cost less CPU: two test batches of 24 took 52.6 CPU-s
# where one of their 48 files took 44.8, two of 44 took 100 where one of their 88 took 88, and the
# space folder as 24 and 9 files 39 where one batch took 34. A batch of 48 files compiles in under
# a minute in about 2 GB.
set(PM_UNITY_BATCH 48)
# The test programs: CI's build (CI=true, as `.ci/run` and `make ci` configure it) compiles
# everything once and takes them in batches of up to 150 files, pm_unit_tests' 262 in two of about
# 3.5 GB each (275 CPU-s where three of 88 took 340); whether ccache is found plays no part, so CI
# builds what `make ci` builds. A developer's build compiles each test file on its own by default:
# a batch is compiled again whole when one of its files changes, and a new file shifted every
# batch after it, so an edit or a new test file cost a minute and a half; single files are also
# what the cache shares between work trees. Name clashes between test files show in batches only.
set(PM_TEST_UNITY_BATCH "" CACHE STRING "Outside CI: test files a batch holds at most (1: each alone); empty: 1. CI=true: 150")
if(PM_CI STREQUAL "true")
  set(pm_test_unity_batch 150)
elseif(PM_TEST_UNITY_BATCH)
  set(pm_test_unity_batch ${PM_TEST_UNITY_BATCH})
else()
  set(pm_test_unity_batch 1)
endif()
message(STATUS "Test files a batch holds at most: ${pm_test_unity_batch}")

# pm_unity_batches(<target> [<most>]): the target's files are compiled in batches of equal size, as
# few as <most> files a batch allows (PM_UNITY_BATCH when not given; 25 files make one batch, not 24
# and a lone file that repeats the work). A <most> of 1 compiles each file on its own.
function(pm_unity_batches target)
  set(most ${PM_UNITY_BATCH})
  if(ARGC GREATER 1)
    set(most ${ARGV1})
  endif()
  if(most LESS_EQUAL 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH sources count)
  math(EXPR batches "(${count} + ${most} - 1) / ${most}")
  if(batches LESS 1)
    set(batches 1)
  endif()
  math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
endfunction()

# pm_library(<target> <folder> [EXCLUDE <sub-folders>...]): every .cpp below src/<folder> becomes
# one static library; an excluded sub-folder is a library of its own.
set(PM_ALL_LIBRARIES "" CACHE INTERNAL "")
function(pm_library target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  foreach(sub ${arg_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/${folder}/${sub}/")
  endforeach()
  if(NOT sources)
    # A folder whose first module has not landed yet still links.
    set(sources ${CMAKE_BINARY_DIR}/empty_${target}.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${target} STATIC ${sources})
  # Compiled in batches, as the test programs are: file-local names must be unique in the folder.
  # The batches are cut once every file is known (a library may add sources after this call).
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL pm_unity_batches [[${target}]])")
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  pm_library_definitions(${target})
  if(PM_PCH)
    target_precompile_headers(${target} REUSE_FROM pm_pch)
  endif()
  # The include check (tests/layering) finds a header's library by these.
  set_target_properties(${target} PROPERTIES PM_FOLDER ${folder} PM_EXCLUDE "${arg_EXCLUDE}")
  set(PM_ALL_LIBRARIES ${PM_ALL_LIBRARIES} ${target} CACHE INTERNAL "")
endfunction()

# The folders of src/ as layers, from the ground up (each layer one text naming its folders): a
# library links only libraries of its own layer or of those below. The include check
# (tests/layering) holds every library's links to this order, and README.md's layer list to these
# layers. grok_auth is above management_api: it implements the API's bearer interface
# (management_api/grok_bearer.hpp).
set(PM_LAYERS
  "pm"
  "runtime"
  "platform net ipc"
  "core"
  "shell sidecar"
  "bridges desktop workspace_files"
  "tasks im cron_task session_goal commands space managed_codex search floating_ball"
  "management_api"
  "grok_auth"
  "app")

# pm_faces(<folder> <header>...): the headers of src/<folder> that code outside it may include
# (paths as they are included, e.g. sidecar/registry.hpp); the include check (tests/layering)
# refuses any other header of the folder from outside, and any header of a folder that declares
# none. A folder may hold several libraries (im): they include each other's headers as their links
# allow. Tests may include any header their links reach.
function(pm_faces folder)
  set_property(GLOBAL APPEND PROPERTY PM_FACE_FOLDERS ${folder})
  set_property(GLOBAL PROPERTY PM_FACES_${folder} ${ARGN})
endfunction()

# pm_json_strings(<out> <text>...): a JSON array of the texts (names and paths: nothing to escape).
function(pm_json_strings out)
  set(json "[]")
  set(i 0)
  foreach(item ${ARGN})
    string(JSON json SET "${json}" ${i} "\"${item}\"")
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} "${json}" PARENT_SCOPE)
endfunction()

# The test programs' own files (tests/, with the fakes and fixtures) carry no debug information: a
# failed expectation prints its file and line from the macros, and a sanitizer report still names
# every function and gives file:line for the product's frames, which keep their line tables.
set(PM_TEST_OBJECT_OPTIONS $<$<CONFIG:Debug>:-g0>)

# pm_tests(<name> <folders...>): the tests of <folders> (tests/<folder>/*_test.cpp, sub-folders
# included unless listed in PM_SEPARATE_TEST_FOLDERS) make one test program, pm_<name>_tests. A
# program of its own costs a link of every library and a batch that instantiates the same gtest,
# JSON and Asio code again; most folders have too few files to fill one batch. Each folder's tests
# still run as ctest shards of their own, `<folder>/<n>`, which run only that folder's suites.
function(pm_tests name)
  set(folders ${ARGN})
  set(all_sources "")
  foreach(folder ${folders})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${folder}/*_test.cpp)
    foreach(other ${PM_SEPARATE_TEST_FOLDERS})
      if(other MATCHES "^${folder}/")
        list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/tests/${other}/")
      endif()
    endforeach()
    set(sources_of_${folder} ${sources})
    list(APPEND all_sources ${sources})
  endforeach()
  if(NOT all_sources)
    return()
  endif()
  set(program pm_${name}_tests)
  add_executable(${program} ${all_sources})
  # Test files are compiled in batches (PM_TEST_UNITY_BATCH): most of a test file's compile time is
  # instantiating the same gtest, JSON and Asio templates, which a batch does once. File-local names
  # must therefore be unique within the program (a clash is a compile error, never a silent mix-up).
  pm_unity_batches(${program} ${pm_test_unity_batch})
  target_compile_options(${program} PRIVATE ${PM_TEST_OBJECT_OPTIONS})
  # A folder whose tests mean real windows runs each test inside a desktop session of its own.
  set(display OFF)
  foreach(folder ${folders})
    if(folder IN_LIST PM_DISPLAY_TEST_FOLDERS)
      set(display ON)
    endif()
  endforeach()
  if(display)
    set_target_properties(${program} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/bin/pm_display_run)
    add_dependencies(${program} pm_display_run)
  endif()
  target_link_libraries(${program} PRIVATE pm_test_process pm_sanitizer_options pm_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests start the stand-in agent runtime from the staged Resources folder.
  add_dependencies(${program} pm_resources)
  # One precompiled header (gtest, gmock and the common ones) for every test program.
  if(PM_PCH)
    target_precompile_headers(${program} REUSE_FROM pm_test_support)
  endif()
  # HOME points into the build, so a test that forgets its TempHome never writes to the real home.
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/test-home)
  pm_test_shards(${program} "${folders}" ${display})
endfunction()

# A folder's tests run as a few shards, each one process running its share of the tests in turn:
# starting a sanitized test process costs about a third of a second, which one process per test
# paid 750 times. About sixteen tests a shard keeps ctest -j busy on any number of cores. Each test
# process takes sidecar ports of its own (tests/support/process_setup.cpp), so shards that start
# sidecars run side by side.
# The shards are written once the program is built, from the tests it lists itself
# (cmake/test_shards.mjs), and reach ctest through an include file; a test outside the program's
# folders fails the build. Uses sources_of_<folder> of the calling pm_tests.
function(pm_test_shards program folders display)
  # Sanitizer reports name functions and lines only with the symbolizer of the compiler's own LLVM.
  find_program(PM_LLVM_SYMBOLIZER llvm-symbolizer-16 PATHS /usr/lib/llvm-16/bin)
  set(environment "HOME=${PROJECT_BINARY_DIR}/test-home" "PM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      "PM_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(PM_LLVM_SYMBOLIZER)
    list(APPEND environment "ASAN_SYMBOLIZER_PATH=${PM_LLVM_SYMBOLIZER}" "UBSAN_SYMBOLIZER_PATH=${PM_LLVM_SYMBOLIZER}")
  endif()
  set(config "{}")
  string(JSON config SET "${config}" home "\"${PROJECT_BINARY_DIR}/test-home\"")
  set(prefix "")
  if(display)
    set(prefix ${CMAKE_BINARY_DIR}/bin/pm_display_run)
  endif()
  pm_json_strings(json ${prefix})
  string(JSON config SET "${config}" command_prefix "${json}")
  pm_json_strings(json ${environment})
  string(JSON config SET "${config}" environment "${json}")
  set(list "[]")
  set(i 0)
  foreach(folder ${folders})
    set(relative "")
    foreach(source ${sources_of_${folder}})
      file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${source})
      list(APPEND relative ${source})
    endforeach()
    pm_json_strings(sources ${relative})
    string(REPLACE "/" "_" shard ${folder})
    # Each display test has a desktop session of its own, so it runs in a process of its own; so do
    # the tests of folders whose fixtures still leave work or reference cycles behind them.
    set(one_per_test false)
    if(display OR folder IN_LIST PM_ISOLATED_TEST_FOLDERS)
      set(one_per_test true)
    endif()
    set(cost 0)
    if(folder IN_LIST PM_LONG_TEST_FOLDERS)
      set(cost 100)
    endif()
    string(JSON list SET "${list}" ${i}
      "{\"name\":\"${folder}\",\"shard\":\"${shard}\",\"sources\":${sources},\"one_per_test\":${one_per_test},\"cost\":${cost}}")
    math(EXPR i "${i} + 1")
  endforeach()
  string(JSON config SET "${config}" folders "${list}")
  set(dir ${PROJECT_BINARY_DIR}/test-shards)
  file(CONFIGURE OUTPUT ${dir}/${program}.json CONTENT "${config}\n")
  add_custom_command(OUTPUT ${dir}/${program}.cmake
    COMMAND ${PM_NODE} ${PROJECT_SOURCE_DIR}/cmake/test_shards.mjs ${dir}/${program}.json $<TARGET_FILE:${program}>
            ${dir}/${program}.cmake
    DEPENDS ${program} ${dir}/${program}.json ${PROJECT_SOURCE_DIR}/cmake/test_shards.mjs
    COMMENT "Listing the tests of ${program}"
    VERBATIM)
  add_custom_target(${program}_shards ALL DEPENDS ${dir}/${program}.cmake)
  # Before the program is built there are no shards: ctest shows one failing placeholder instead.
  file(CONFIGURE OUTPUT ${dir}/${program}_include.cmake CONTENT [=[
if(EXISTS "@dir@/@program@.cmake")
  include("@dir@/@program@.cmake")
else()
  add_test(@program@_NOT_BUILT @program@_NOT_BUILT)
endif()
]=] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${dir}/${program}_include.cmake)
endfunction()
