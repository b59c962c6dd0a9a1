# What tools outside the build (pylib/vantrel/build_tree.py: the benchmarks,
# ./run, tests that build a tree of their own) read of a build folder besides
# its cache: where each of its programs and libraries lies, one
# "target<TAB>path" a line in vantrel-targets.txt, as CMake knows them.

function(_vantrel_collect_targets out directory)
  set(lines "${${out}}")
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      string(APPEND lines "${target}\t$<TARGET_FILE:${target}>\n")
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    _vantrel_collect_targets(lines "${subdirectory}")
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(vantrel_write_target_list)
  set(lines "")
  _vantrel_collect_targets(lines "${PROJECT_SOURCE_DIR}")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/vantrel-targets.txt" CONTENT "${lines}")
endfunction()
