# A build folder belongs to the preset that first configured it. Another
# preset's toolchain and settings would not replace those in its cache, so the
# folder would go on building (and testing) for the first preset's system
# under the second one's name. The presets set VANTREL_PRESET to their name; a
# configuration without one (as `cmake --build` starts) keeps the cached name.
if(NOT "${VANTREL_FOLDER_PRESET}" STREQUAL "" AND NOT VANTREL_FOLDER_PRESET STREQUAL VANTREL_PRESET)
  message(FATAL_ERROR "The build folder ${CMAKE_BINARY_DIR} was configured with the preset "
                      "'${VANTREL_FOLDER_PRESET}', so it cannot be configured with the preset '${VANTREL_PRESET}': "
                      "its cache keeps the first configuration's toolchain. Remove the folder, or give this "
                      "configuration a folder of its own (-B).")
endif()
set(VANTREL_FOLDER_PRESET "${VANTREL_PRESET}" CACHE INTERNAL "The preset that first configured this build folder")
