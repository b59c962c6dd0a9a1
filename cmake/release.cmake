# What makes the updater a release a maker can ship: the Windows version
# resource and application manifest, the optional Authenticode signature and
# the release manifest beside the executable.

vantrel_file_setting(VANTREL_SIGNING_CERTIFICATE ""
    "Code-signing certificate or chain (PEM or DER) to sign the updater with; empty for no signature")
vantrel_file_setting(VANTREL_SIGNING_KEY ""
    "Private key of the signing certificate (PEM or DER); its passphrase comes from the environment")
# A key on a PKCS#11 token (a USB token, an HSM) in place of a key file: the
# token's module, the token and the key are named here, its PIN comes from the
# environment (VANTREL_SIGNING_PIN), as a key file's passphrase does.
vantrel_file_setting(VANTREL_SIGNING_PKCS11_MODULE ""
    "PKCS#11 module (.so) of the token that holds the signing key; empty for a key file (VANTREL_SIGNING_KEY)")
set(VANTREL_SIGNING_TOKEN "" CACHE STRING "Label of the PKCS#11 token that holds the signing key")
set(VANTREL_SIGNING_KEY_LABEL "" CACHE STRING "Label of the signing key on the token")
set(VANTREL_SIGNING_KEY_ID "" CACHE STRING "ID of the signing key on the token, in hex (in place of its label)")
set(VANTREL_SIGNING_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamping service for the signature; empty for none")
option(VANTREL_SIGNING_REQUIRE_TIMESTAMP "A signature without a time stamp fails the build" OFF)
set(VANTREL_SIGNING_TIME_LIMIT 30 CACHE STRING
    "Seconds that each osslsigncode call (and with it a time-stamp request) may take; one retry of a time stamp")

# The passphrase and the PIN are read from the environment by the signing
# step itself, at build time. A cache variable of either name would keep it on
# disk in CMakeCache.txt, so it is removed and the configuration stops.
foreach(secret IN ITEMS VANTREL_SIGNING_PASSPHRASE VANTREL_SIGNING_PIN)
  if(DEFINED CACHE{${secret}} OR DEFINED ${secret})
    unset(${secret} CACHE)
    unset(${secret})
    message(FATAL_ERROR "${secret} is not a CMake setting: it has been removed from the cache. "
                        "Set it as an environment variable of the build (cmake --build) instead.")
  endif()
endforeach()

set(VANTREL_COMPANY_NAME "" CACHE STRING
    "The maker's company name: CompanyName and LegalCopyright of the version resource; empty for none")
vantrel_file_setting(VANTREL_ICON_FILE "" "Icon (.ico) of the Windows updater; empty for none")
option(VANTREL_RELEASE "A release for owners: the configuration refuses what must not go out (release presets)" OFF)

set(vantrel_signing OFF)
set(vantrel_signing_token OFF)
# The key file, or the token's module: a file the signing needs.
set(vantrel_signing_key_file "")
if(NOT "${VANTREL_SIGNING_PKCS11_MODULE}${VANTREL_SIGNING_TOKEN}${VANTREL_SIGNING_KEY_LABEL}${VANTREL_SIGNING_KEY_ID}"
   STREQUAL "")
  set(vantrel_signing_token ON)
endif()
if(VANTREL_SIGNING_CERTIFICATE OR VANTREL_SIGNING_KEY OR vantrel_signing_token)
  if(vantrel_signing_token)
    set(vantrel_signing_key_file "${VANTREL_SIGNING_PKCS11_MODULE}")
    if(VANTREL_SIGNING_KEY)
      message(FATAL_ERROR "VANTREL_SIGNING_KEY names a key file, and VANTREL_SIGNING_PKCS11_MODULE, "
                          "VANTREL_SIGNING_TOKEN, VANTREL_SIGNING_KEY_LABEL or VANTREL_SIGNING_KEY_ID a key on a "
                          "token: name one key")
    endif()
    if(NOT VANTREL_SIGNING_CERTIFICATE OR NOT VANTREL_SIGNING_PKCS11_MODULE OR VANTREL_SIGNING_TOKEN STREQUAL "")
      message(FATAL_ERROR "Signing with a key on a token needs VANTREL_SIGNING_CERTIFICATE (the certificate of "
                          "the token's key, or its chain), VANTREL_SIGNING_PKCS11_MODULE and VANTREL_SIGNING_TOKEN "
                          "(certificate: '${VANTREL_SIGNING_CERTIFICATE}', module: "
                          "'${VANTREL_SIGNING_PKCS11_MODULE}', token: '${VANTREL_SIGNING_TOKEN}')")
    endif()
    if((VANTREL_SIGNING_KEY_LABEL STREQUAL "") STREQUAL (VANTREL_SIGNING_KEY_ID STREQUAL ""))
      message(FATAL_ERROR "Name the key on the token by VANTREL_SIGNING_KEY_LABEL or by VANTREL_SIGNING_KEY_ID, "
                          "one of the two")
    endif()
    if(NOT VANTREL_SIGNING_KEY_ID MATCHES "^([0-9A-Fa-f][0-9A-Fa-f]:?)*$")
      message(FATAL_ERROR "VANTREL_SIGNING_KEY_ID '${VANTREL_SIGNING_KEY_ID}' is not an id in hex "
                          "(as pkcs11-tool --list-objects shows it, e.g. 01 or a1b2c3)")
    endif()
  else()
    set(vantrel_signing_key_file "${VANTREL_SIGNING_KEY}")
    if(NOT VANTREL_SIGNING_CERTIFICATE OR NOT VANTREL_SIGNING_KEY)
      message(FATAL_ERROR "Signing needs both VANTREL_SIGNING_CERTIFICATE and VANTREL_SIGNING_KEY "
                          "(certificate: '${VANTREL_SIGNING_CERTIFICATE}', key: '${VANTREL_SIGNING_KEY}')")
    endif()
  endif()
  if(NOT WIN32)
    message(FATAL_ERROR "Authenticode signing applies to the Windows updater only; leave VANTREL_SIGNING_CERTIFICATE, "
                        "VANTREL_SIGNING_KEY and VANTREL_SIGNING_PKCS11_MODULE empty for this build")
  endif()
  foreach(file IN ITEMS "${VANTREL_SIGNING_CERTIFICATE}" "${vantrel_signing_key_file}")
    if(NOT IS_ABSOLUTE "${file}" OR NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
      message(FATAL_ERROR "Signing file '${file}' is not an existing file named by its absolute path")
    endif()
  endforeach()
  find_program(VANTREL_OSSLSIGNCODE osslsigncode DOC "The osslsigncode program that signs the updater")
  if(NOT VANTREL_OSSLSIGNCODE)
    message(FATAL_ERROR "Signing needs osslsigncode (Debian package osslsigncode; scripts/setup installs it)")
  endif()
  # Two tries of a time-stamp request stay within two minutes.
  if(NOT VANTREL_SIGNING_TIME_LIMIT MATCHES "^[1-9][0-9]?$" OR VANTREL_SIGNING_TIME_LIMIT GREATER 55)
    message(FATAL_ERROR "VANTREL_SIGNING_TIME_LIMIT '${VANTREL_SIGNING_TIME_LIMIT}' is not a number of seconds "
                        "from 1 to 55")
  endif()
  if(VANTREL_SIGNING_REQUIRE_TIMESTAMP AND NOT VANTREL_SIGNING_TIMESTAMP_URL)
    message(FATAL_ERROR "A time stamp is required (VANTREL_SIGNING_REQUIRE_TIMESTAMP) but "
                        "VANTREL_SIGNING_TIMESTAMP_URL is empty: name a time-stamping service")
  endif()
  find_program(VANTREL_OPENSSL openssl DOC "The openssl program that checks the signing certificate and key")
  if(NOT VANTREL_OPENSSL)
    message(FATAL_ERROR "Signing needs openssl to check the certificate and key (Debian package openssl; "
                        "scripts/setup installs it)")
  endif()
  if(vantrel_signing_token)
    # osslsigncode reaches the token through OpenSSL's PKCS#11 engine (libp11),
    # the build's check through pkcs11-tool.
    find_file(VANTREL_SIGNING_PKCS11_ENGINE pkcs11.so
              PATHS /usr/lib/x86_64-linux-gnu/engines-3 /usr/lib64/engines-3 /usr/lib/engines-3
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
              DOC "OpenSSL's PKCS#11 engine, through which osslsigncode signs with a key on a token")
    if(NOT VANTREL_SIGNING_PKCS11_ENGINE)
      message(FATAL_ERROR "Signing with a key on a token needs OpenSSL's PKCS#11 engine (Debian package "
                          "libengine-pkcs11-openssl; scripts/setup installs it)")
    endif()
    find_program(VANTREL_PKCS11_TOOL pkcs11-tool DOC "The pkcs11-tool that reads the token's public key")
    if(NOT VANTREL_PKCS11_TOOL)
      message(FATAL_ERROR "Signing with a key on a token needs pkcs11-tool to check the token's key (Debian "
                          "package opensc; scripts/setup installs it)")
    endif()
  endif()
  set(vantrel_signing ON)
  if(NOT VANTREL_SIGNING_TIMESTAMP_URL)
    message(WARNING "VANTREL_SIGNING_TIMESTAMP_URL is empty: the signature gets no time stamp, so Windows trusts "
                    "it only until the signing certificate expires (or is revoked); after that owners are warned "
                    "that the updater is not signed validly. Name an RFC 3161 time-stamping service to keep it valid.")
  endif()
endif()
# A signed updater is meant for owners, whatever the preset says.
if(VANTREL_RELEASE OR vantrel_signing)
  set(vantrel_release ON)
else()
  set(vantrel_release OFF)
endif()
if(WIN32 AND VANTREL_RELEASE AND NOT vantrel_signing)
  message(WARNING "This Windows release is not signed (VANTREL_SIGNING_CERTIFICATE and VANTREL_SIGNING_KEY are "
                  "empty): Windows warns owners about a program of an unknown publisher, and nothing shows that "
                  "the updater is yours. Name your code-signing certificate and key (docs/release.md, \"Signing\").")
endif()

# Qualification: before a release is signed, its twin (the same updater with
# the simulated device as its USB library) must update the simulated part of
# the maker's flash layout (qualify.py).
option(VANTREL_QUALIFICATION "Qualify a release on the simulated device before it is signed" ON)
set(VANTREL_QUALIFY_LAYOUT "f405" CACHE STRING
    "Flash layout of the maker's part for the qualification: f401xc, f401xe, f411xe, f405, f407 (as f405), f42x, f43x (as f42x)")
set_property(CACHE VANTREL_QUALIFY_LAYOUT PROPERTY STRINGS f401xc f401xe f411xe f405 f407 f42x f43x)
set(vantrel_qualify OFF)
if(vantrel_release AND VANTREL_QUALIFICATION)
  if(NOT VANTREL_QUALIFY_LAYOUT MATCHES "^(f401xc|f401xe|f411xe|f405|f407|f42x|f43x)$")
    message(FATAL_ERROR "VANTREL_QUALIFY_LAYOUT '${VANTREL_QUALIFY_LAYOUT}' is no known part: "
                        "f401xc, f401xe, f411xe, f405, f407 (the F405's twin), f42x or f43x (the F42x's twin)")
  endif()
  if(WIN32 AND NOT EXISTS /usr/lib/wine/wine64)
    message(FATAL_ERROR "The qualification runs the Windows updater's twin under Wine, which is not installed "
                        "(Debian package wine64; scripts/setup installs it). Only where that cannot be, set "
                        "VANTREL_QUALIFICATION=OFF: the release manifest then says \"not qualified\".")
  endif()
  set(vantrel_qualify ON)
elseif(vantrel_release)
  message(WARNING "VANTREL_QUALIFICATION is OFF: this release is not qualified on the simulated device, "
                  "and its release manifest says \"qualification: not qualified\".")
endif()

# Licences and sources: a release folder holds, beside the updater and its
# manifest, the notices and sources of the tool and library it carries. Those
# of scripts/deps come from its Debian source packages; for a tool or library
# of the maker's own, the maker names them.
vantrel_file_setting(VANTREL_FLASH_TOOL_NOTICES ""
    "Copyright and licence notices of a flashing tool of the maker's own (a text file)")
vantrel_file_setting(VANTREL_FLASH_TOOL_SOURCES "" "Source archive of a flashing tool of the maker's own")
vantrel_file_setting(VANTREL_USB_LIBRARY_NOTICES ""
    "Copyright and licence notices of a USB library of the maker's own (a text file)")
vantrel_file_setting(VANTREL_USB_LIBRARY_SOURCES "" "Source archive of a USB library of the maker's own")

# vantrel_release_component(<kind> <file> <deps file> <notices variable> <sources variable> <package> <licence>)
# Sets vantrel_<kind>_component: the release settings of the tool or library.
function(vantrel_release_component kind file deps_file notices_variable sources_variable package licence)
  file(REAL_PATH "${file}" real)
  set(from_deps OFF)
  if(EXISTS "${deps_file}")
    file(REAL_PATH "${deps_file}" deps_real)
    if(real STREQUAL deps_real)
      set(from_deps ON)
    endif()
  endif()
  set(members "")
  if(from_deps)
    if(NOT EXISTS "${VANTREL_DEPS_DIR}/src")
      message(FATAL_ERROR "A release ships the sources of ${file}: ${VANTREL_DEPS_DIR}/src is missing (run scripts/deps)")
    endif()
    if(NOT EXISTS "${VANTREL_DEPS_DIR}/recipe/BUILDING.txt")
      message(FATAL_ERROR "A release ships how scripts/deps built ${file}: ${VANTREL_DEPS_DIR}/recipe/BUILDING.txt "
                          "is missing (run scripts/deps)")
    endif()
    _vantrel_setting(members ${kind}_debian_source "${package}")
    _vantrel_setting(members ${kind}_licence "${licence}")
  else()
    foreach(variable IN ITEMS ${notices_variable} ${sources_variable})
      if("${${variable}}" STREQUAL "" OR NOT EXISTS "${${variable}}" OR IS_DIRECTORY "${${variable}}")
        message(FATAL_ERROR "${variable}: a release carrying ${file}, which scripts/deps did not build, ships its "
                            "notices and sources: name its notices file in ${notices_variable} and its source "
                            "archive in ${sources_variable} ('${${variable}}' is no file)")
      endif()
    endforeach()
    _vantrel_setting(members ${kind}_notices "${${notices_variable}}")
    _vantrel_setting(members ${kind}_sources "${${sources_variable}}")
  endif()
  set(vantrel_${kind}_component "${members}" PARENT_SCOPE)
endfunction()

# Leading dot-separated numbers of the firmware version, as the four numbers
# of a Windows file version; 0.0.0.0 where the version does not start with one.
function(_vantrel_version_numbers out version)
  set(numbers "")
  if(version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?")
    string(REPLACE "." ";" parts "${CMAKE_MATCH_0}")
    foreach(part IN LISTS parts)
      string(REGEX REPLACE "^0+([0-9])" "\\1" part "${part}")
      string(LENGTH "${part}" digits)
      if(digits GREATER 5 OR part GREATER 65535)
        set(numbers "")
        break()
      endif()
      list(APPEND numbers ${part})
    endforeach()
  endif()
  if(numbers STREQUAL "")
    set(numbers 0)
  endif()
  list(LENGTH numbers count)
  while(count LESS 4)
    list(APPEND numbers 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(JOIN numbers "," joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

function(_vantrel_rc_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\"\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# vantrel_add_version_resource(<target> <file name> <description>)
# Embeds the version resource, the application manifest and the maker's icon
# in a Windows updater; <file name> is the name the executable is built under,
# <description> its FileDescription.
function(vantrel_add_version_resource target file_name description)
  _vantrel_version_numbers(VANTREL_RC_VERSION_NUMBERS "${VANTREL_FIRMWARE_VERSION}")
  _vantrel_rc_string(VANTREL_RC_FIRMWARE_VERSION "${VANTREL_FIRMWARE_VERSION}")
  _vantrel_rc_string(VANTREL_RC_SUPPORT_ADDRESS "${VANTREL_SUPPORT_ADDRESS}")
  _vantrel_rc_string(VANTREL_RC_FILE_NAME "${file_name}")
  get_filename_component(VANTREL_RC_INTERNAL_NAME "${file_name}" NAME_WE)
  _vantrel_rc_string(VANTREL_RC_INTERNAL_NAME "${VANTREL_RC_INTERNAL_NAME}")
  _vantrel_rc_string(VANTREL_RC_FILE_DESCRIPTION "${description}")
  set(VANTREL_RC_COMPANY "")
  if(NOT VANTREL_COMPANY_NAME STREQUAL "")
    _vantrel_rc_string(company "${VANTREL_COMPANY_NAME}")
    set(VANTREL_RC_COMPANY "      VALUE \"CompanyName\", \"${company}\"\n      VALUE \"LegalCopyright\", \"Copyright © ${company}\"")
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources")
  set(resources "${dir}/updater.manifest")
  set(VANTREL_RC_ICON "")
  if(NOT VANTREL_ICON_FILE STREQUAL "")
    # A copy under a fixed name, so that no path of the maker's needs quoting
    # in the resource script.
    configure_file("${VANTREL_ICON_FILE}" "${dir}/updater.ico" COPYONLY)
    set(VANTREL_RC_ICON "1 ICON \"updater.ico\"")
    list(APPEND resources "${dir}/updater.ico")
  endif()
  configure_file("${VANTREL_CMAKE_DIR}/updater.manifest.in" "${dir}/updater.manifest" @ONLY)
  # The .rc names the manifest relative to itself, so that no build folder
  # path goes into the preprocessed resource script.
  configure_file("${VANTREL_CMAKE_DIR}/updater.rc.in" "${dir}/updater.rc" @ONLY)
  set_source_files_properties("${dir}/updater.rc" PROPERTIES OBJECT_DEPENDS "${resources}")
  target_sources(${target} PRIVATE "${dir}/updater.rc")
endfunction()

# Appends NAME=VALUE to <out>, a list of settings of the release step, as one
# element whatever VALUE holds; NAME may be GROUP.NAME (release/settings_file.py).
function(_vantrel_setting out key value)
  string(REPLACE ";" "\\;" value "${value}")
  if("${${out}}" STREQUAL "")
    set(${out} "${key}=${value}" PARENT_SCOPE)
  else()
    set(${out} "${${out}};${key}=${value}" PARENT_SCOPE)
  endif()
endfunction()

# Sets <out> to the files of git that change when the checkout of the
# project's source folder moves to another commit; empty where the folder is
# no git checkout of its own.
function(_vantrel_git_head_files out)
  set(${out} "" PARENT_SCOPE)
  find_program(VANTREL_GIT git DOC "The git that tells the release which commit it is built from")
  if(NOT VANTREL_GIT)
    return()
  endif()
  execute_process(COMMAND "${VANTREL_GIT}" -C "${PROJECT_SOURCE_DIR}" rev-parse --show-toplevel
                          --git-path logs/HEAD --git-path HEAD
                  RESULT_VARIABLE result OUTPUT_VARIABLE lines ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    return()
  endif()
  string(REPLACE "\n" ";" lines "${lines}")
  list(POP_FRONT lines top)
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" source)
  if(NOT top STREQUAL source)
    return()
  endif()
  foreach(path IN LISTS lines)
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}")
    if(EXISTS "${path}")
      _vantrel_list_element(path "${path}")
      set(${out} "${path}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# vantrel_add_release(<target> FIRMWARE <file> TOOL <file> LIBRARY <file> [TWIN <file>])
# After every link of <target>: qualifies it through its twin (TWIN, built
# before it) on the simulated device, signs it when a certificate and key are
# set, then writes <name>.release.txt beside it. Both happen in one step so that a
# failed signature leaves neither an unsigned executable nor a stale manifest
# under the release's names.
function(vantrel_add_release target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FIRMWARE;TOOL;LIBRARY;TWIN" "")
  set(settings "")
  _vantrel_setting(settings firmware_version "${VANTREL_FIRMWARE_VERSION}")
  _vantrel_setting(settings support_address "${VANTREL_SUPPORT_ADDRESS}")
  _vantrel_setting(settings driver_tool_address "${VANTREL_DRIVER_TOOL_ADDRESS}")
  _vantrel_setting(settings firmware "${arg_FIRMWARE}")
  _vantrel_setting(settings tool "${arg_TOOL}")
  _vantrel_setting(settings library "${arg_LIBRARY}")
  _vantrel_setting(settings target_system "${vantrel_target_system}")
  # What the manifest says the release was built from: the checkout (its
  # commit and changes, read when the step runs) and the programs of the
  # toolchain, whose Debian packages it names with their versions.
  _vantrel_setting(settings source_dir "${PROJECT_SOURCE_DIR}")
  set(programs c_compiler CMAKE_C_COMPILER cxx_compiler CMAKE_CXX_COMPILER linker CMAKE_LINKER archiver CMAKE_AR
               cmake CMAKE_COMMAND make_program CMAKE_MAKE_PROGRAM python Python3_EXECUTABLE)
  if(WIN32)
    list(APPEND programs resource_compiler CMAKE_RC_COMPILER)
  endif()
  while(programs)
    list(POP_FRONT programs key variable)
    if(NOT "${${variable}}" STREQUAL "")
      _vantrel_setting(settings toolchain.${key} "${${variable}}")
    endif()
  endwhile()
  if(WIN32 AND NOT VANTREL_ICON_FILE STREQUAL "")
    _vantrel_setting(settings icon "${VANTREL_ICON_FILE}")
  endif()
  if(vantrel_signing)
    # The certificate's dates and usage, and whether the key belongs to it,
    # now rather than after the build. An encrypted key is opened only when
    # the passphrase is in this configuration's environment too; openssl then
    # reads it from there by the variable's name, so that it is on no command
    # line and in no file of the build.
    # A key on a token is checked without its PIN, from its public part.
    if(vantrel_signing_token)
      if(VANTREL_SIGNING_KEY_LABEL STREQUAL "")
        set(key "id=${VANTREL_SIGNING_KEY_ID}")
      else()
        set(key "label=${VANTREL_SIGNING_KEY_LABEL}")
      endif()
      set(check --check-token)
      foreach(argument IN ITEMS "${VANTREL_SIGNING_CERTIFICATE}" "${VANTREL_SIGNING_PKCS11_MODULE}"
                                "${VANTREL_SIGNING_TOKEN}" "${key}")
        _vantrel_list_element(argument "${argument}")
        list(APPEND check "${argument}")
      endforeach()
    else()
      set(check --check "${VANTREL_SIGNING_CERTIFICATE}" "${VANTREL_SIGNING_KEY}")
    endif()
    execute_process(COMMAND ${vantrel_python} "${VANTREL_RELEASE_DIR}/signing.py" ${check}
                    RESULT_VARIABLE result OUTPUT_VARIABLE facts ERROR_VARIABLE fault)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${fault}")
    endif()
    string(STRIP "${facts}" facts)
    message(STATUS "Signing: ${facts}")
    _vantrel_setting(settings signing_tool "${VANTREL_OSSLSIGNCODE}")
    _vantrel_setting(settings signing_certificate "${VANTREL_SIGNING_CERTIFICATE}")
    if(vantrel_signing_token)
      _vantrel_setting(settings signing_pkcs11_engine "${VANTREL_SIGNING_PKCS11_ENGINE}")
      _vantrel_setting(settings signing_pkcs11_module "${VANTREL_SIGNING_PKCS11_MODULE}")
      _vantrel_setting(settings signing_token "${VANTREL_SIGNING_TOKEN}")
      _vantrel_setting(settings signing_key_label "${VANTREL_SIGNING_KEY_LABEL}")
      _vantrel_setting(settings signing_key_id "${VANTREL_SIGNING_KEY_ID}")
    else()
      _vantrel_setting(settings signing_key "${VANTREL_SIGNING_KEY}")
    endif()
    _vantrel_setting(settings signing_timestamp_url "${VANTREL_SIGNING_TIMESTAMP_URL}")
    _vantrel_setting(settings signing_time_limit "${VANTREL_SIGNING_TIME_LIMIT}")
    if(VANTREL_SIGNING_REQUIRE_TIMESTAMP)
      _vantrel_setting(settings signing_require_timestamp "yes")
    endif()
  endif()
  if(vantrel_release)
    _vantrel_setting(settings release_folder "${CMAKE_BINARY_DIR}/release")
    _vantrel_setting(settings deps_dir "${VANTREL_DEPS_DIR}")
    _vantrel_setting(settings company_name "${VANTREL_COMPANY_NAME}")
    # The linker's map of the updater, from which the release folder names the
    # toolchain's code in it. Named relative to the folder the link runs in,
    # so that no character of the build folder's path reaches the option.
    _vantrel_setting(settings updater_map "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.release/link.map")
    target_link_options(${target} PRIVATE "-Wl,-Map=CMakeFiles/${target}.release/link.map")
    vantrel_release_component(tool "${arg_TOOL}" "${VANTREL_DEPS_DIR}/${vantrel_deps_subdir}/${vantrel_tool_name}"
                              VANTREL_FLASH_TOOL_NOTICES VANTREL_FLASH_TOOL_SOURCES dfu-util GPL-2.0-or-later)
    vantrel_release_component(library "${arg_LIBRARY}"
                              "${VANTREL_DEPS_DIR}/${vantrel_deps_subdir}/${vantrel_library_name}"
                              VANTREL_USB_LIBRARY_NOTICES VANTREL_USB_LIBRARY_SOURCES libusb-1.0 LGPL-2.1-or-later)
    string(APPEND settings ";${vantrel_tool_component};${vantrel_library_component}")
  endif()
  if(arg_TWIN)
    _vantrel_setting(settings qualification.twin "${arg_TWIN}")
    _vantrel_setting(settings qualification.layout "${VANTREL_QUALIFY_LAYOUT}")
    if(WIN32)
      _vantrel_setting(settings qualification.wine_prefix "${CMAKE_BINARY_DIR}/qualification/wine-prefix")
    endif()
  endif()
  # Outside the names of the release's files (it holds the build machine's
  # paths, the signing files' among them), so that copying the release does
  # not publish it.
  set(config "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.release/settings.json")
  # Written only when it changes.
  execute_process(COMMAND ${vantrel_python} "${VANTREL_RELEASE_DIR}/settings_file.py" "${config}" ${settings}
                  COMMAND_ERROR_IS_FATAL ANY)

  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(script "${VANTREL_RELEASE_DIR}/release.py")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${vantrel_python} "${script}" "${config}" "$<TARGET_FILE:${target}>"
    BYPRODUCTS "${CMAKE_CURRENT_BINARY_DIR}/${name}.release.txt"
    VERBATIM)
  # The link and the step after it run in Ninja's console pool: in the
  # build's own process group, so that whatever ends the build (Ctrl+C, a
  # hard kill of the group) ends the step too, and with the build's output,
  # so that the step's last words reach the terminal even when it is stopped.
  set_property(TARGET ${target} PROPERTY JOB_POOL_LINK console)
  # A change of the settings, the script or the signing files runs the step
  # again (through a new link).
  set(depends "${config}" "${script}" "${VANTREL_RELEASE_DIR}/qualify.py" "${VANTREL_RELEASE_DIR}/release_folder.py"
              "${VANTREL_RELEASE_DIR}/signing.py" "${VANTREL_RELEASE_DIR}/provenance.py"
              "${VANTREL_RELEASE_DIR}/link_map.py")
  if(vantrel_release)
    # The notices and sources: a new run of scripts/deps, or new files of the
    # maker's, make a new release folder.
    foreach(file IN ITEMS "${VANTREL_DEPS_DIR}/stamp" "${VANTREL_FLASH_TOOL_NOTICES}" "${VANTREL_FLASH_TOOL_SOURCES}"
                          "${VANTREL_USB_LIBRARY_NOTICES}" "${VANTREL_USB_LIBRARY_SOURCES}")
      if(NOT file STREQUAL "" AND EXISTS "${file}")
        _vantrel_list_element(file "${file}")
        list(APPEND depends "${file}")
      endif()
    endforeach()
  endif()
  if(vantrel_signing)
    # (Not a token's module: a module gone since is the step's one line, not
    # ninja's "missing and no known rule".)
    foreach(file IN ITEMS "${VANTREL_SIGNING_CERTIFICATE}" "${VANTREL_SIGNING_KEY}")
      if(NOT file STREQUAL "")
        _vantrel_list_element(file "${file}")
        list(APPEND depends "${file}")
      endif()
    endforeach()
  endif()
  # A move of the checkout to another commit runs the step again, so that the
  # manifest names the commit it was built from: git's log of HEAD changes
  # with every commit, checkout and reset.
  _vantrel_git_head_files(head_files)
  list(APPEND depends ${head_files})
  # Through the payload object, whose change relinks: LINK_DEPENDS would split
  # a path holding a ';'.
  set_property(SOURCE "${CMAKE_CURRENT_BINARY_DIR}/${target}_payloads.S" APPEND PROPERTY OBJECT_DEPENDS "${depends}")
endfunction()
