# Base64, version information, lists, class ancestry, the component-stream
# codec, Variant and the resources compiled into the program.
#
# This file has two roles. Included from CMakeLists.txt it adds the sources to
# u3 and a build step that embeds every file under resources/. Run with
# "cmake -P" (script mode) it is that build step: it writes RESOURCE_OUTPUT, a
# C++ source holding the bytes of every file under RESOURCE_DIR.

if(CMAKE_SCRIPT_MODE_FILE)
  set(_body "// Generated from the resources folder by the build; do not edit.\n")
  string(APPEND _body "#include \"Resources.h\"\n\nnamespace {\n")
  set(_table "")
  set(_count 0)
  if(IS_DIRECTORY "${RESOURCE_DIR}")
    file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${RESOURCE_DIR}" "${RESOURCE_DIR}/*")
    list(SORT _files)
  else()
    set(_files "")
  endif()
  foreach(_rel IN LISTS _files)
    get_filename_component(_name "${_rel}" NAME)
    if(_name MATCHES "^\\.")
      continue()  # .gitkeep and other hidden files are not resources
    endif()
    file(READ "${RESOURCE_DIR}/${_rel}" _hex HEX)
    string(LENGTH "${_hex}" _hexlen)
    math(EXPR _size "${_hexlen} / 2")
    # 32 bytes per line keep the generated source readable for the compiler.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    string(REGEX REPLACE "((0x..,){32})" "\\1\n" _bytes "${_bytes}")
    string(REPLACE "\\" "\\\\" _cname "${_name}")
    string(REPLACE "\"" "\\\"" _cname "${_cname}")
    # A trailing 0 keeps empty files legal C++ and ends every text.
    string(APPEND _body "const unsigned char kData${_count}[] = {\n${_bytes}0};\n")
    string(APPEND _table "    {\"${_cname}\", kData${_count}, ${_size}},\n")
    math(EXPR _count "${_count} + 1")
  endforeach()
  if(_count EQUAL 0)
    set(_table "    {\"\", nullptr, 0},\n")
  endif()
  string(APPEND _body "const kuvo::TEmbeddedResource kTable[] = {\n${_table}};\n}  // namespace\n\n")
  string(APPEND _body "extern \"C\" const kuvo::TEmbeddedResource* kuvo_embedded_resources(size_t* count) {\n")
  string(APPEND _body "  *count = ${_count};\n  return kTable;\n}\n")
  # Rewrite only on change, so an unchanged resource set recompiles nothing.
  file(WRITE "${RESOURCE_OUTPUT}.tmp" "${_body}")
  file(COPY_FILE "${RESOURCE_OUTPUT}.tmp" "${RESOURCE_OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${RESOURCE_OUTPUT}.tmp")
  return()
endif()

target_sources(u3 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClassInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Filer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Variant.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VersionInfo.cpp
)

set(KUVO_RESOURCE_DIR "${CMAKE_SOURCE_DIR}/resources")
set(_kuvo_resource_cpp "${CMAKE_CURRENT_BINARY_DIR}/generated/EmbeddedResources.cpp")
# CONFIGURE_DEPENDS re-globs at build time, so added or removed files rerun the step.
file(GLOB_RECURSE _kuvo_resource_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
  "${KUVO_RESOURCE_DIR}/*")
# The file list is part of the command, so removing a file reruns the step too.
string(MD5 _kuvo_resource_set "${_kuvo_resource_files}")
add_custom_command(
  OUTPUT "${_kuvo_resource_cpp}"
  COMMAND "${CMAKE_COMMAND}" "-DRESOURCE_DIR=${KUVO_RESOURCE_DIR}"
          "-DRESOURCE_OUTPUT=${_kuvo_resource_cpp}" "-DRESOURCE_SET=${_kuvo_resource_set}" -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${_kuvo_resource_files} "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding the files of resources/"
  VERBATIM)
target_sources(u3 PRIVATE "${_kuvo_resource_cpp}")
# dlopen for resources of other modules; iconv is part of the C library.
target_link_libraries(u3 PRIVATE ${CMAKE_DL_LIBS})
