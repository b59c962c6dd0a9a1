# A build folder belongs to the preset that first configured it. Another
# preset's toolchain and settings would not replace those in its cache, so the
# folder would go on building (and testing) for the first preset's system
# under the second one's name. The presets set VANTREL_PRESET to their name.
set(vantrel_preset_text "the preset '${VANTREL_PRESET}'")
if(VANTREL_PRESET STREQUAL "")
  set(vantrel_preset_text "no preset")
endif()
if(DEFINED CACHE{VANTREL_FOLDER_PRESET} AND NOT VANTREL_FOLDER_PRESET STREQUAL VANTREL_PRESET)
  set(vantrel_folder_text "the preset '${VANTREL_FOLDER_PRESET}'")
  if(VANTREL_FOLDER_PRESET STREQUAL "")
    set(vantrel_folder_text "no preset")
  endif()
  message(FATAL_ERROR "The build folder ${CMAKE_BINARY_DIR} was configured with ${vantrel_folder_text}, "
                      "so it cannot be configured with ${vantrel_preset_text}: its cache keeps the first "
                      "configuration's toolchain. Remove the folder, or give this configuration a folder of "
                      "its own (-B).")
endif()
set(VANTREL_FOLDER_PRESET "${VANTREL_PRESET}" CACHE INTERNAL "The preset that first configured this build folder")
