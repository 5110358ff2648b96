# What keeps a full build short on a machine of two cores: headers that most
# sources include are parsed once per library (precompiled headers) instead of
# once per source, full builds compile each library's sources in batches
# (unity builds), and lld links the large sanitizer programs in a fraction of
# the time of the default linker.

option(KUVO_PCH "Precompile the headers that most sources include" ON)
option(KUVO_LLD "Link with lld when the compiler can" ON)
# Off by default, since a change to one source then recompiles its batch;
# scripts/run-tests.sh and scripts/fuzz.sh turn it on for their full builds.
option(KUVO_UNITY "Compile the sources of each library and test program in batches of 8 (unity build)" OFF)

# The standard headers that most sources of the libraries and tests include.
set(KUVO_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstring> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <thread> <unordered_map> <unordered_set> <utility> <vector>)

# kuvo_precompile(<target> [<header>...])
# Gives a library a precompiled header of its own: the standard headers above
# and the given ones.
function(kuvo_precompile target)
  if(KUVO_PCH)
    target_precompile_headers(${target} PRIVATE ${KUVO_PCH_STD} ${ARGN})
  endif()
endfunction()

# kuvo_unity(<target> [SKIP <source>...])
# Compiles the library's sources in batches when KUVO_UNITY is on; the SKIP
# sources (paths relative to the target's folder) define file-local names
# that another source of the library defines too, and stay on their own.
function(kuvo_unity target)
  if(NOT KUVO_UNITY)
    return()
  endif()
  cmake_parse_arguments(U "" "" "SKIP" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS U_SKIP)
    set_source_files_properties(${dir}/${source} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# kuvo_unity_programs(<dir>)
# Compiles every program and static library defined in <dir> or below in
# batches when KUVO_UNITY is on (kuvo_unity without SKIP sources).
function(kuvo_unity_programs dir)
  _kuvo_targets_in(${dir} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "STATIC_LIBRARY")
      kuvo_unity(${target})
    endif()
  endforeach()
endfunction()

# kuvo_precompiled_programs(<name> <dir> [<header>...])
# Makes <name>, a precompiled header of the standard headers above and the
# given ones, and lets every program and static library defined in <dir> or
# below reuse it (they share the compile options, which the header needs).
function(kuvo_precompiled_programs name dir)
  if(NOT KUVO_PCH)
    return()
  endif()
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/Precompiled.cpp)
  target_precompile_headers(${name} PRIVATE ${KUVO_PCH_STD} ${ARGN})
  _kuvo_targets_in(${dir} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT target STREQUAL name AND (type STREQUAL "EXECUTABLE" OR type STREQUAL "STATIC_LIBRARY"))
      target_precompile_headers(${target} REUSE_FROM ${name})
    endif()
  endforeach()
endfunction()

# The targets defined in dir and its subdirectories.
function(_kuvo_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kuvo_targets_in(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The AddressSanitizer test programs are position-dependent: each start of a
# PIE program of 150 MB has the loader apply 1.5 million relative relocations
# (the sanitizer's metadata of every global), half of the time a short test
# takes. Loadable modules (a test's resource module) stay position-independent.
if(KUVO_SANITIZE)
  set(_kuvo_type $<TARGET_PROPERTY:TYPE>)
  add_compile_options(
    $<$<NOT:$<OR:$<STREQUAL:${_kuvo_type},SHARED_LIBRARY>,$<STREQUAL:${_kuvo_type},MODULE_LIBRARY>>>:-fno-pie>)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

if(KUVO_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KUVO_HAVE_LLD)
  if(KUVO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
