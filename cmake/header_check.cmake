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
# A header whose own includes reach the JSON library, or one of a few costly project headers (the
# bases, further down), has them anyway, so a precompiled copy hides nothing there: those are
# checked against precompiled headers that add them (pm_header_check_against), which took the
# check from about 246 CPU-s to 195, the precompiled headers' own builds included.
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

# pm_headers_reaching(<prefix> <base>...): for the n-th base (from 0; a header below src/, or
# <nlohmann/json.hpp>), <prefix>_<n> lists the headers of src/ whose includes reach it, quoted
# includes followed through src/ (the base not among them).
function(pm_headers_reaching prefix)
  foreach(header ${pm_every_header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/src/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    set(includes_${header} "")
    foreach(line ${lines})
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        list(APPEND includes_${header} ${CMAKE_MATCH_1})
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<nlohmann/json\\.hpp>")
        list(APPEND includes_${header} "<nlohmann/json.hpp>")
      endif()
    endforeach()
  endforeach()
  set(n 0)
  foreach(base ${ARGN})
    if(NOT base STREQUAL "<nlohmann/json.hpp>" AND NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${base})
      message(FATAL_ERROR "The header check's base ${base} is gone: name another in header_check.cmake")
    endif()
    set(reached ${base})
    set(grew TRUE)
    while(grew)
      set(grew FALSE)
      foreach(header ${pm_every_header})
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
    list(REMOVE_ITEM reached ${base})
    set(${prefix}_${n} ${reached} PARENT_SCOPE)
    math(EXPR n "${n} + 1")
  endforeach()
endfunction()

# pm_header_check_part(<out> <left> <reached>): <out> is what of the list <left> names lies in the
# list <reached>, and is taken out of <left>.
macro(pm_header_check_part out left reached)
  set(${out} "")
  foreach(pm_part_header ${${left}})
    if(pm_part_header IN_LIST ${reached})
      list(APPEND ${out} ${pm_part_header})
    endif()
  endforeach()
  if(${out})
    list(REMOVE_ITEM ${left} ${${out}})
  endif()
endmacro()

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

# pm_header_check_against(<target> PCH <include>... HEADERS <header>...): the headers' check,
# against a precompiled header of the standard set and the given includes (as written).
function(pm_header_check_against target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PCH;HEADERS")
  if(NOT arg_HEADERS)
    return()
  endif()
  pm_header_check(${target} ${arg_HEADERS})
  target_link_libraries(${target} PRIVATE tl::expected nlohmann_json::nlohmann_json Boost::headers)
  pm_library_definitions(${target})
  if(PM_PCH)
    target_precompile_headers(${target} PRIVATE ${PM_HEADER_CHECK_PCH} ${arg_PCH})
  endif()
endfunction()

# A header reached through a header's own includes is in its file anyway, so a precompiled copy
# hides nothing there: the headers whose includes reach the JSON library are checked against a
# precompiled header that adds it, and those that reach one of the bases below against one that
# adds the first base they reach. The bases are headers that cost much to read and that many
# headers reach; each saves more than its precompiled header costs (measured one after another:
# im/bot/instance.hpp 17 CPU-s net, sidecar/registry.hpp 13, im/model/inbound_events.hpp 8, the
# others 5 each). Which headers reach what is read from the headers at configure time, and every
# header is a configure dependency, so an edit that changes what a header reaches moves it.
set(PM_HEADER_CHECK_JSON_BASES im/bot/instance.hpp)
set(PM_HEADER_CHECK_BASES tasks/neighbours.hpp sidecar/registry.hpp im/model/inbound_events.hpp pm/result.hpp)
if(PM_PCH AND pm_headers)
  pm_headers_reaching(pm_reaching <nlohmann/json.hpp> ${PM_HEADER_CHECK_JSON_BASES} ${PM_HEADER_CHECK_BASES})
  foreach(header ${pm_every_header})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${header})
  endforeach()
  # Each base takes what of the headers left in its set reaches it; the rest are checked last.
  set(pm_hc_plain ${pm_headers})
  pm_header_check_part(pm_hc_json pm_hc_plain pm_reaching_0)
  set(n 1)
  foreach(base ${PM_HEADER_CHECK_JSON_BASES})
    string(MAKE_C_IDENTIFIER ${base} name)
    pm_header_check_part(pm_hc_part pm_hc_json pm_reaching_${n})
    pm_header_check_against(pm_header_check_json_${name} PCH <nlohmann/json.hpp> "\"${base}\"" HEADERS ${pm_hc_part})
    math(EXPR n "${n} + 1")
  endforeach()
  foreach(base ${PM_HEADER_CHECK_BASES})
    string(MAKE_C_IDENTIFIER ${base} name)
    pm_header_check_part(pm_hc_part pm_hc_plain pm_reaching_${n})
    pm_header_check_against(pm_header_check_${name} PCH "\"${base}\"" HEADERS ${pm_hc_part})
    math(EXPR n "${n} + 1")
  endforeach()
  pm_header_check_against(pm_header_check_json PCH <nlohmann/json.hpp> HEADERS ${pm_hc_json})
  pm_header_check_against(pm_header_check HEADERS ${pm_hc_plain})
else()
  pm_header_check_against(pm_header_check HEADERS ${pm_headers})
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
