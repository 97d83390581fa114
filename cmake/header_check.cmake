# Every header of src/ compiles alone: each is the only include of a file of its own, compiled as a
# part of every build, so a header that uses what it does not include fails the build. The
# libraries' precompiled header (JSON, the standard library) hides a missing include from their
# own files.
#
# The check's files share a precompiled header of the standard library and the two small
# third-party headers most headers need (tl::expected, the awaitable of Asio) but not the JSON
# library, whose type is what a header most often forgets (a JSON value as a member needs
# pm/json.hpp, not json_fwd.hpp): without it, 394 headers took about 7 CPU-minutes; with it 398
# take 4.7. `make headers-alone` compiles them without it too (pm_headers_alone, outside "all"),
# so a header that forgets a standard include fails there: a change that touches includes runs
# it. They are checked without sanitizers or debug information and make no code (cmake/syntax_only.sh):
# 408 headers took 4.6 CPU-minutes compiled and 3.1 checked.
#
# A header whose own includes reach the JSON library (33 of 408) has it anyway, so a precompiled
# copy hides nothing there: those are checked with a second precompiled header that adds it, which
# saved a fifth of the check. Which ones is read from the headers at configure time, and every
# header is a configure dependency, so an edit that changes what a header reaches moves it.
set(PM_HEADER_CHECK_PCH
  <algorithm> <any> <array> <atomic> <bitset> <cassert> <cctype> <cerrno> <charconv> <chrono>
  <cmath> <compare> <concepts> <condition_variable> <coroutine> <csignal> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <ctime> <deque> <exception> <filesystem> <fstream> <functional>
  <future> <initializer_list> <iosfwd> <iostream> <iterator> <limits> <list> <map> <memory> <mutex>
  <new> <numbers> <numeric> <optional> <ostream> <random> <ranges> <regex> <set> <shared_mutex>
  <source_location> <span> <sstream> <stdexcept> <stop_token> <string> <string_view>
  <system_error> <thread> <tuple> <type_traits> <unordered_map> <unordered_set> <utility>
  <variant> <vector>
  <tl/expected.hpp> <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>)

# pm_header_check_files(<out> <header>...): one file for each header (paths below src/), written
# into the build, that includes it and nothing else.
function(pm_header_check_files out)
  set(files "")
  foreach(header ${ARGN})
    set(file ${CMAKE_BINARY_DIR}/header-check/${header}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "#include \"${header}\"\n")
    list(APPEND files ${file})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# pm_header_check(<target> <header>...): an object library that compiles the headers alone.
function(pm_header_check target)
  pm_header_check_files(files ${ARGN})
  add_library(${target} OBJECT ${files})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -fno-sanitize=all -g0)
  # Checked, not compiled: cmake/syntax_only.sh (ccache, when found, still keeps each result).
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF
    CXX_COMPILER_LAUNCHER "sh;${PROJECT_SOURCE_DIR}/cmake/syntax_only.sh;${pm_launcher}")
endfunction()

# pm_headers_reaching_json(<out> <header>...): the headers (paths below src/) whose quoted
# includes, followed through src/, reach pm/json.hpp or that include <nlohmann/json.hpp>.
function(pm_headers_reaching_json out)
  set(reached "pm/json.hpp")
  foreach(header ${ARGN})
    file(STRINGS ${PROJECT_SOURCE_DIR}/src/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    set(includes_${header} "")
    foreach(line ${lines})
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        list(APPEND includes_${header} ${CMAKE_MATCH_1})
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<nlohmann/json\\.hpp>")
        list(APPEND includes_${header} "pm/json.hpp")
      endif()
    endforeach()
  endforeach()
  set(grew TRUE)
  while(grew)
    set(grew FALSE)
    foreach(header ${ARGN})
      if(NOT header IN_LIST reached)
        foreach(include ${includes_${header}})
          if(include IN_LIST reached)
            list(APPEND reached ${header})
            set(grew TRUE)
            break()
          endif()
        endforeach()
      endif()
    endforeach()
  endwhile()
  list(REMOVE_ITEM reached "pm/json.hpp")
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE pm_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*.hpp)
set(pm_every_header ${pm_headers})

# Which headers: all of them costs about 3 CPU-minutes the first time (a sixth of a two-core CI's
# build) and nothing after, as ccache keeps each result. CI (CI=true) checks all of them, whether
# or not ccache is found, so CI checks what `make ci` checks; outside CI a developer may turn the
# check off.
set(PM_HEADER_CHECK "" CACHE STRING "Outside CI: headers compiled alone in every build, all or off; empty: all. CI=true: all")
if(PM_CI STREQUAL "true" OR NOT PM_HEADER_CHECK)
  set(pm_header_check_mode all)
elseif(PM_HEADER_CHECK STREQUAL "all" OR PM_HEADER_CHECK STREQUAL "off")
  set(pm_header_check_mode ${PM_HEADER_CHECK})
else()
  message(FATAL_ERROR "PM_HEADER_CHECK is \"${PM_HEADER_CHECK}\": say all or off (or leave it empty)")
endif()
if(pm_header_check_mode STREQUAL "off")
  set(pm_headers "")
endif()
list(LENGTH pm_headers pm_header_count)
message(STATUS "Headers compiled alone: ${pm_header_count} (${pm_header_check_mode})")

set(pm_gtk_headers ${pm_headers})
list(FILTER pm_gtk_headers INCLUDE REGEX "^shell/gtk/")
list(FILTER pm_headers EXCLUDE REGEX "^shell/gtk/")

set(pm_json_headers "")
if(PM_PCH AND pm_headers)
  pm_headers_reaching_json(pm_json_headers ${pm_headers})
  list(REMOVE_ITEM pm_headers ${pm_json_headers})
  foreach(header ${pm_every_header})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${header})
  endforeach()
endif()
if(pm_headers)
  pm_header_check(pm_header_check ${pm_headers})
  target_link_libraries(pm_header_check PRIVATE tl::expected nlohmann_json::nlohmann_json Boost::headers)
  pm_library_definitions(pm_header_check)
  if(PM_PCH)
    target_precompile_headers(pm_header_check PRIVATE ${PM_HEADER_CHECK_PCH})
  endif()
endif()
if(pm_json_headers)
  pm_header_check(pm_header_check_json ${pm_json_headers})
  target_link_libraries(pm_header_check_json PRIVATE tl::expected nlohmann_json::nlohmann_json Boost::headers)
  pm_library_definitions(pm_header_check_json)
  target_precompile_headers(pm_header_check_json PRIVATE ${PM_HEADER_CHECK_PCH} <nlohmann/json.hpp>)
endif()

# The GTK shell's headers, with the toolkit's flags.
if(TARGET pm_shell_gtk AND pm_gtk_headers)
  pm_header_check(pm_header_check_gtk ${pm_gtk_headers})
  target_link_libraries(pm_header_check_gtk PRIVATE tl::expected nlohmann_json::nlohmann_json Boost::headers
    PkgConfig::GTKSHELL)
  pm_library_definitions(pm_header_check_gtk)
  if(PM_PCH AND TARGET pm_header_check)
    target_precompile_headers(pm_header_check_gtk REUSE_FROM pm_header_check)
  elseif(PM_PCH)
    target_precompile_headers(pm_header_check_gtk PRIVATE ${PM_HEADER_CHECK_PCH})
  endif()
endif()

# `make headers-alone` (the target headers_alone): every header alone without any precompiled
# header, so not even the standard library is there unless included. Not part of "all".
set(pm_alone_headers ${pm_every_header})
list(FILTER pm_alone_headers EXCLUDE REGEX "^shell/gtk/")
pm_header_check(pm_headers_alone ${pm_alone_headers})
target_link_libraries(pm_headers_alone PRIVATE tl::expected nlohmann_json::nlohmann_json Boost::headers)
pm_library_definitions(pm_headers_alone)
set_target_properties(pm_headers_alone PROPERTIES EXCLUDE_FROM_ALL ON)
add_custom_target(headers_alone)
add_dependencies(headers_alone pm_headers_alone)
if(TARGET pm_shell_gtk)
  set(pm_alone_gtk_headers ${pm_every_header})
  list(FILTER pm_alone_gtk_headers INCLUDE REGEX "^shell/gtk/")
  pm_header_check(pm_headers_alone_gtk ${pm_alone_gtk_headers})
  target_link_libraries(pm_headers_alone_gtk PRIVATE tl::expected nlohmann_json::nlohmann_json Boost::headers
    PkgConfig::GTKSHELL)
  pm_library_definitions(pm_headers_alone_gtk)
  set_target_properties(pm_headers_alone_gtk PROPERTIES EXCLUDE_FROM_ALL ON)
  add_dependencies(headers_alone pm_headers_alone_gtk)
endif()
