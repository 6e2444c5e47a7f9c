# The application bundle: ${CMAKE_BINARY_DIR}/Quorvi.app, built with `all`, holding QuorviMac
# and (once its program exists) the camera extension, signed with the build's identity
# (cmake/QuorviSigning.cmake): the extension first, then the application.

include(${CMAKE_SOURCE_DIR}/cmake/QuorviBundle.cmake)

set(QUORVI_BUNDLE_SHORT_VERSION ${PROJECT_VERSION} CACHE STRING "CFBundleShortVersionString of the bundles")
set(QUORVI_BUNDLE_VERSION 1 CACHE STRING "CFBundleVersion (build number) of the bundles")
# The camera extension's program; embedded once a target of this name exists.
set(QUORVI_EXTENSION_TARGET com.lantrel.QuorviMac.Extension)

configure_file(${CMAKE_SOURCE_DIR}/bundle/Info.plist.in ${CMAKE_BINARY_DIR}/bundle/Info.plist @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/bundle/Extension-Info.plist.in
               ${CMAKE_BINARY_DIR}/bundle/Extension-Info.plist @ONLY)

# Deferred to the end of the top-level folder, so that targets added after this file was
# included are seen too.
function(quorvi_app_bundle)
  quorvi_bundle(quorvi_app_bundle
    BUNDLE Quorvi.app
    APP QuorviMac
    APP_EXECUTABLE_NAME QuorviMac
    APP_INFO_PLIST ${CMAKE_BINARY_DIR}/bundle/Info.plist
    EXTENSION ${QUORVI_EXTENSION_TARGET}
    EXTENSION_BUNDLE com.lantrel.QuorviMac.Extension.systemextension
    EXTENSION_EXECUTABLE_NAME com.lantrel.QuorviMac.Extension
    EXTENSION_INFO_PLIST ${CMAKE_BINARY_DIR}/bundle/Extension-Info.plist
    IDENTITY "${QUORVI_BUILD_SIGNING_IDENTITY}")
endfunction()
cmake_language(DEFER CALL quorvi_app_bundle)
