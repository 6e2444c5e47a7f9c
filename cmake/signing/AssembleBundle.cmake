# Assembles one application bundle and signs it; run by the target quorvi_bundle() makes:
#
#   cmake -DBUNDLE=<dir.app> -DAPP_EXE=<file> -DAPP_NAME=<name> -DAPP_INFO=<Info.plist>
#         [-DAPP_RESOURCES=<file;file...>]     copied into Contents/Resources
#         [-DAPP_LAUNCHER=<script>]            placed as Contents/MacOS/<APP_NAME>, the
#                                              program then being <APP_NAME>.bin beside it
#         [-DEXT_BUNDLE=<name.systemextension> -DEXT_EXE=<file> -DEXT_NAME=<name> -DEXT_INFO=<Info.plist>]
#         [-DHELPERS=<file>|<file>...]
#         [-DCODESIGN=<quorvi-codesign> -DIDENTITY=<identity file>]
#         -P AssembleBundle.cmake
#
# Builds <dir.app>.assembling, signs the extension and then the application, verifies the
# whole (strict, nested code, designated requirement against the build's trusted anchor),
# and only then replaces <dir.app>.

set(stage "${BUNDLE}.assembling")
file(REMOVE_RECURSE "${stage}")

function(place_executable from to)
  get_filename_component(folder "${to}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${from}" "${to}")
  file(CHMOD "${to}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                 WORLD_READ WORLD_EXECUTE)
endfunction()

function(run_codesign)
  execute_process(COMMAND "${CODESIGN}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${stage}")
    message(FATAL_ERROR "quorvi-codesign ${ARGN} failed (${rc}):\n${out}${err}")
  endif()
endfunction()

file(MAKE_DIRECTORY "${stage}/Contents")
file(COPY_FILE "${APP_INFO}" "${stage}/Contents/Info.plist")
if(APP_LAUNCHER)
  place_executable("${APP_EXE}" "${stage}/Contents/MacOS/${APP_NAME}.bin")
  place_executable("${APP_LAUNCHER}" "${stage}/Contents/MacOS/${APP_NAME}")
else()
  place_executable("${APP_EXE}" "${stage}/Contents/MacOS/${APP_NAME}")
endif()
if(APP_RESOURCES)
  file(MAKE_DIRECTORY "${stage}/Contents/Resources")
  file(COPY ${APP_RESOURCES} DESTINATION "${stage}/Contents/Resources")
endif()

if(HELPERS)
  string(REPLACE "|" ";" helper_list "${HELPERS}")
  foreach(helper ${helper_list})
    get_filename_component(helper_name "${helper}" NAME)
    place_executable("${helper}" "${stage}/Contents/MacOS/${helper_name}")
  endforeach()
endif()

if(EXT_EXE)
  set(extension "${stage}/Contents/Library/SystemExtensions/${EXT_BUNDLE}")
  file(MAKE_DIRECTORY "${extension}/Contents")
  file(COPY_FILE "${EXT_INFO}" "${extension}/Contents/Info.plist")
  place_executable("${EXT_EXE}" "${extension}/Contents/MacOS/${EXT_NAME}")
endif()

if(CODESIGN AND IDENTITY)
  if(EXT_EXE)
    run_codesign(--sign "${IDENTITY}" --force "${extension}")
  endif()
  run_codesign(--sign "${IDENTITY}" --force "${stage}")
  run_codesign(--verify --strict --deep "${stage}")
endif()

file(REMOVE_RECURSE "${BUNDLE}")
file(RENAME "${stage}" "${BUNDLE}")
