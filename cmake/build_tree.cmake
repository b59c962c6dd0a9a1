# The build description: what tools outside the build (pylib/vantrel/build_tree.py:
# the tests, release/, bench/, ./run and ./test) know of a build folder, written
# by CMake into vantrel-build.json when it configures, so that none of them
# composes a path of the build again: the system its programs are for, the
# tool, library and firmware the updater carries, the deps folder, the Wine
# prefix, the settings the texts name and where each program and library lies.

# The Wine prefix of this build folder, where its tests, benchmarks and ./run
# start Windows programs (the Linux tree too: the dependency checks start the
# Windows tool).
set(vantrel_wine_prefix "${CMAKE_BINARY_DIR}/wine-prefix")
# The benchmarks' own, so that stopping their Wine server ends no test's programs.
set(vantrel_bench_wine_prefix "${CMAKE_BINARY_DIR}/bench-wine-prefix")
set(vantrel_build_description "${CMAKE_BINARY_DIR}/vantrel-build.json")

function(_vantrel_collect_targets out directory)
  set(names "${${out}}")
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      list(APPEND names ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    _vantrel_collect_targets(names "${subdirectory}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Each value goes in as a JSON string (_vantrel_string). A target's file is
# known only when the build system is generated, so it goes in as a generator
# expression, whose value nothing quotes: a build folder whose path would need
# quoting in JSON is refused.
function(vantrel_write_build_description)
  if(CMAKE_BINARY_DIR MATCHES "[\"\\\\]")
    message(FATAL_ERROR "The build folder ${CMAKE_BINARY_DIR} has a quote or a backslash in its path; "
                        "give the build a folder without one")
  endif()
  set(json "{}")
  set(windows false)
  if(WIN32)
    set(windows true)
  endif()
  set(simulated false)
  if(VANTREL_SIMULATED_DEVICE)
    set(simulated true)
  endif()
  foreach(pair IN ITEMS
      "preset=VANTREL_PRESET" "source_dir=PROJECT_SOURCE_DIR" "build_dir=CMAKE_BINARY_DIR"
      "target_system=vantrel_target_system" "target=vantrel_deps_subdir" "wine_prefix=vantrel_wine_prefix"
      "bench_wine_prefix=vantrel_bench_wine_prefix"
      "deps_dir=VANTREL_DEPS_DIR" "firmware_file=VANTREL_FIRMWARE_FILE" "flash_tool_file=VANTREL_FLASH_TOOL_FILE"
      "usb_library_file=VANTREL_USB_LIBRARY_FILE" "tool_name=vantrel_tool_name" "library_name=vantrel_library_name"
      "firmware_version=VANTREL_FIRMWARE_VERSION" "support_address=VANTREL_SUPPORT_ADDRESS"
      "driver_tool_address=VANTREL_DRIVER_TOOL_ADDRESS" "sanitizers=VANTREL_SANITIZERS")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 key)
    list(GET pair 1 variable)
    _vantrel_string(json ${key} "${${variable}}")
  endforeach()
  # Whether the folder's programs are Windows programs, which the tooling runs under Wine.
  string(JSON json SET "${json}" runs_windows_programs ${windows})
  string(JSON json SET "${json}" simulated_device ${simulated})
  set(names "")
  _vantrel_collect_targets(names "${PROJECT_SOURCE_DIR}")
  string(JSON json SET "${json}" targets "{}")
  foreach(target IN LISTS names)
    string(JSON json SET "${json}" targets ${target} "\"$<TARGET_FILE:${target}>\"")
  endforeach()
  file(GENERATE OUTPUT "${vantrel_build_description}" CONTENT "${json}\n")
endfunction()

# Sets `key` of the JSON object in the variable `json` to the string `value`,
# whatever it holds (string(JSON) takes a value as JSON text).
function(_vantrel_string out key value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  string(JSON document SET "${${out}}" ${key} "\"${value}\"")
  set(${out} "${document}" PARENT_SCOPE)
endfunction()
