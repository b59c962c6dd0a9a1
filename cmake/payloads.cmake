# Embedding of the three payloads and the updater executables built from them.
#
# The payload bytes go in through a generated assembly file whose .incbin
# directives copy each input file into read-only data at assembly time: the
# bytes stay exactly those of the file (no header, no compression), a MiB costs
# the assembler milliseconds where a generated C++ array would cost the
# compiler seconds, and the object is rebuilt whenever an input file changes
# (OBJECT_DEPENDS below).

set(VANTREL_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")
# The release application (Python) beside the CMake files.
set(VANTREL_RELEASE_DIR "${CMAKE_CURRENT_LIST_DIR}/../release")

function(_vantrel_asm_string out path)
  string(REPLACE "\\" "\\\\" path "${path}")
  string(REPLACE "\"" "\\\"" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# A path as one element of a CMake list, even when it holds a ';'.
function(_vantrel_list_element out path)
  string(REPLACE ";" "\\;" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# vantrel_file_setting(<variable> <default> <doc>)
# A FILEPATH cache setting. CMake makes a setting given untyped on the command
# line (-DVAR=...) absolute element by element, as a list, which breaks a
# path with a ';' in it; such a path is made absolute here as one whole.
function(vantrel_file_setting variable default doc)
  get_property(type CACHE ${variable} PROPERTY TYPE)
  if(type STREQUAL "UNINITIALIZED" AND "$CACHE{${variable}}" MATCHES ";")
    set(value "$CACHE{${variable}}")
    if(NOT IS_ABSOLUTE "${value}")
      set(value "$ENV{PWD}/${value}")
    endif()
    set_property(CACHE ${variable} PROPERTY TYPE FILEPATH)
    set_property(CACHE ${variable} PROPERTY VALUE "${value}")
  endif()
  set(${variable} "${default}" CACHE FILEPATH "${doc}")
endfunction()

# vantrel_add_updater(<target> FIRMWARE <file> TOOL <file> LIBRARY <file>
#                     [OUTPUT_NAME <name>] [DESCRIPTION <text>] [DEPENDS <targets>...])
# Builds one updater executable carrying the given files. DEPENDS names the
# targets that produce input files at build time; DESCRIPTION is the Windows
# version resource's FileDescription.
function(vantrel_add_updater target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FIRMWARE;TOOL;LIBRARY;OUTPUT_NAME;DESCRIPTION" "DEPENDS")
  foreach(kind FIRMWARE TOOL LIBRARY)
    if(NOT arg_${kind})
      message(FATAL_ERROR "vantrel_add_updater(${target}): ${kind} is missing")
    endif()
    _vantrel_asm_string(VANTREL_ASM_${kind} "${arg_${kind}}")
  endforeach()
  if(WIN32)
    set(VANTREL_PAYLOAD_SECTION ".rdata,\"dr\"")
    set(VANTREL_STACK_NOTE "")
  else()
    set(VANTREL_PAYLOAD_SECTION ".rodata")
    set(VANTREL_STACK_NOTE "    .section .note.GNU-stack,\"\",@progbits")
  endif()
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}_payloads.S")
  configure_file("${VANTREL_CMAKE_DIR}/payloads.S.in" "${asm}" @ONLY)
  set(object_depends "")
  foreach(kind FIRMWARE TOOL LIBRARY)
    _vantrel_list_element(file "${arg_${kind}}")
    list(APPEND object_depends "${file}")
  endforeach()
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${object_depends}")

  add_executable(${target} "${PROJECT_SOURCE_DIR}/src/main.cpp" "${asm}")
  target_link_libraries(${target} PRIVATE vantrel_runtime_failures vantrel_core vantrel_settings vantrel_product_options)
  # Leaves out what nothing uses, of the updater's code and of the libraries
  # (see vantrel_product_options in src/CMakeLists.txt).
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(arg_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "${arg_OUTPUT_NAME}")
  endif()
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
  if(WIN32)
    if(arg_OUTPUT_NAME)
      set(file_name "${arg_OUTPUT_NAME}${CMAKE_EXECUTABLE_SUFFIX}")
    else()
      set(file_name "${target}${CMAKE_EXECUTABLE_SUFFIX}")
    endif()
    if(NOT arg_DESCRIPTION)
      set(arg_DESCRIPTION "Vantrel firmware updater")
    endif()
    vantrel_add_version_resource(${target} "${file_name}" "${arg_DESCRIPTION}")
  endif()
endfunction()

# Checks the build-time input files and settings and stops the configuration
# with a message that names the setting or file and the fault. An empty LIBRARY
# leaves the library out, for one that the build itself makes. SETTINGS names
# the cache variables that must each be one line of text; RELEASE adds the
# checks of a release (no demo image, no placeholder or example addresses).
function(vantrel_check_inputs)
  cmake_parse_arguments(PARSE_ARGV 0 arg "RELEASE" "FIRMWARE;TOOL;LIBRARY;TARGET_SYSTEM;VERSION;ICON" "SETTINGS")
  set(extra_args "")
  if(NOT "${arg_LIBRARY}" STREQUAL "")
    _vantrel_list_element(library "${arg_LIBRARY}")
    list(APPEND extra_args --library "${library}")
  endif()
  if(NOT "${arg_ICON}" STREQUAL "")
    _vantrel_list_element(icon "${arg_ICON}")
    list(APPEND extra_args --icon "${icon}")
  endif()
  foreach(name IN LISTS arg_SETTINGS)
    _vantrel_list_element(value "${name}=${${name}}")
    list(APPEND extra_args --setting "${value}")
  endforeach()
  if(arg_RELEASE)
    list(APPEND extra_args --release)
  endif()
  execute_process(
    COMMAND ${vantrel_python} "${VANTREL_RELEASE_DIR}/check_inputs.py"
            --system "${arg_TARGET_SYSTEM}" --version "${arg_VERSION}"
            --firmware "${arg_FIRMWARE}" --tool "${arg_TOOL}" ${extra_args}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    # The first fault on the first line, the others below it.
    message(FATAL_ERROR "The updater's build inputs are not usable: ${output}")
  endif()
  foreach(file IN ITEMS "${arg_FIRMWARE}" "${arg_TOOL}" "${arg_LIBRARY}" "${arg_ICON}")
    if(NOT file STREQUAL "")
      _vantrel_list_element(file "${file}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    endif()
  endforeach()
endfunction()
