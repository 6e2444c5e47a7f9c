# quorvi_bundle(<target>
#   BUNDLE <name.app>                        made in the build tree: ${CMAKE_BINARY_DIR}/<name.app>
#   APP <executable target>                  copied to Contents/MacOS/<APP_EXECUTABLE_NAME>
#   APP_EXECUTABLE_NAME <name>               the Info.plist's CFBundleExecutable
#   APP_INFO_PLIST <file>                    copied to Contents/Info.plist
#   [APP_LAUNCHER <file>]                    a launcher script placed as the program,
#                                            Contents/MacOS/<APP_EXECUTABLE_NAME>, the
#                                            program beside it as <APP_EXECUTABLE_NAME>.bin
#   [APP_RESOURCES <file>...]                copied to Contents/Resources
#   [EXTENSION <executable target>           embedded when the target exists:
#    EXTENSION_BUNDLE <name.systemextension>   Contents/Library/SystemExtensions/<name>
#    EXTENSION_EXECUTABLE_NAME <name>          its Contents/MacOS/<name>
#    EXTENSION_INFO_PLIST <file>]              its Contents/Info.plist
#   [HELPERS <executable target>...]         copied beside the program, Contents/MacOS/<target file name>
#   [IDENTITY <identity file>])              signs the extension, then the application, and
#                                            verifies the result; unsigned without it
#
# Adds <target> to `all`. The bundle is assembled and signed next to its place and moved
# there once complete, so the build tree never holds a half-made or unsigned Quorvi.app
# when signing is configured.
function(quorvi_bundle target)
  cmake_parse_arguments(B ""
    "BUNDLE;APP;APP_EXECUTABLE_NAME;APP_INFO_PLIST;APP_LAUNCHER;EXTENSION;EXTENSION_BUNDLE;EXTENSION_EXECUTABLE_NAME;EXTENSION_INFO_PLIST;IDENTITY"
    "HELPERS;APP_RESOURCES" ${ARGN})
  set(bundle_dir ${CMAKE_BINARY_DIR}/${B_BUNDLE})
  set(stamp ${CMAKE_BINARY_DIR}/CMakeFiles/${target}.stamp)
  set(args
    -DBUNDLE=${bundle_dir}
    -DAPP_EXE=$<TARGET_FILE:${B_APP}>
    -DAPP_NAME=${B_APP_EXECUTABLE_NAME}
    -DAPP_INFO=${B_APP_INFO_PLIST})
  set(depends ${B_APP} ${B_APP_INFO_PLIST} ${CMAKE_SOURCE_DIR}/cmake/signing/AssembleBundle.cmake)
  if(B_APP_LAUNCHER)
    list(APPEND args -DAPP_LAUNCHER=${B_APP_LAUNCHER})
    list(APPEND depends ${B_APP_LAUNCHER})
  endif()
  if(B_APP_RESOURCES)
    string(REPLACE ";" "\\;" resources "${B_APP_RESOURCES}")
    list(APPEND args "-DAPP_RESOURCES=${resources}")
    list(APPEND depends ${B_APP_RESOURCES})
  endif()

  if(B_HELPERS)
    set(helper_files "")
    foreach(helper ${B_HELPERS})
      list(APPEND helper_files $<TARGET_FILE:${helper}>)
    endforeach()
    # One argument: the list joined with '|' (a path holds no such character here).
    string(JOIN "|" helper_arg ${helper_files})
    list(APPEND args "-DHELPERS=${helper_arg}")
    list(APPEND depends ${B_HELPERS})
  endif()

  if(B_EXTENSION AND TARGET ${B_EXTENSION})
    list(APPEND args
      -DEXT_BUNDLE=${B_EXTENSION_BUNDLE}
      -DEXT_EXE=$<TARGET_FILE:${B_EXTENSION}>
      -DEXT_NAME=${B_EXTENSION_EXECUTABLE_NAME}
      -DEXT_INFO=${B_EXTENSION_INFO_PLIST})
    list(APPEND depends ${B_EXTENSION} ${B_EXTENSION_INFO_PLIST})
  elseif(B_EXTENSION)
    message(STATUS "${B_BUNDLE}: no target ${B_EXTENSION} yet, assembled without its extension")
  endif()

  if(B_IDENTITY)
    list(APPEND args -DCODESIGN=$<TARGET_FILE:quorvi-codesign> -DIDENTITY=${B_IDENTITY})
    list(APPEND depends quorvi-codesign ${B_IDENTITY})
  endif()

  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} ${args} -P ${CMAKE_SOURCE_DIR}/cmake/signing/AssembleBundle.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${depends}
    COMMENT "Assembling ${B_BUNDLE}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${stamp})
  if(B_IDENTITY AND TARGET quorvi_signing_identity)
    add_dependencies(${target} quorvi_signing_identity)
  endif()
endfunction()
