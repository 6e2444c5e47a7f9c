# The application bundle: ${CMAKE_BINARY_DIR}/Quorvi.app, built with `all`, holding QuorviMac
# and (once its program exists) the camera extension, signed with the build's identity
# (cmake/QuorviSigning.cmake): the extension first, then the application.
# The installer bundle: ${CMAKE_BINARY_DIR}/Install Quorvi.app, holding QuorviInstaller with
# the signing and defaults commands it runs, signed the same way. Its Contents/MacOS/
# QuorviInstaller is a launcher (bundle/LibraryCheck.sh.in) that starts QuorviInstaller.bin
# once the libraries of Quorvi's programs are found, and otherwise prints the apt-get command
# that installs them.
# The archive users download (target quorvi_archive): both bundles side by side in
# ${CMAKE_BINARY_DIR}/Quorvi-<version>-<arch>.tar.gz, with its detached signature
# Quorvi-<version>-<arch>.tar.gz.sig (packaging/release-sign: the release key that
# QUORVI_RELEASE_KEY names, else the build tree's throw-away key).

include(${CMAKE_SOURCE_DIR}/cmake/QuorviBundle.cmake)

set(QUORVI_BUNDLE_SHORT_VERSION ${PROJECT_VERSION} CACHE STRING "CFBundleShortVersionString of the bundles")
set(QUORVI_BUNDLE_VERSION 1 CACHE STRING "CFBundleVersion (build number) of the bundles")
# The camera extension's program; embedded once a target of this name exists.
set(QUORVI_EXTENSION_TARGET com.lantrel.QuorviMac.Extension)

configure_file(${CMAKE_SOURCE_DIR}/bundle/Info.plist.in ${CMAKE_BINARY_DIR}/bundle/Info.plist @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/bundle/Installer-Info.plist.in
               ${CMAKE_BINARY_DIR}/bundle/Installer-Info.plist @ONLY)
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
    APP_RESOURCES ${CMAKE_SOURCE_DIR}/bundle/Resources/MenuBarIcon.svg ${CMAKE_SOURCE_DIR}/bundle/Resources/AppIcon.svg
    EXTENSION ${QUORVI_EXTENSION_TARGET}
    EXTENSION_BUNDLE com.lantrel.QuorviMac.Extension.systemextension
    EXTENSION_EXECUTABLE_NAME com.lantrel.QuorviMac.Extension
    EXTENSION_INFO_PLIST ${CMAKE_BINARY_DIR}/bundle/Extension-Info.plist
    IDENTITY "${QUORVI_BUILD_SIGNING_IDENTITY}")
endfunction()
cmake_language(DEFER CALL quorvi_app_bundle)

function(quorvi_installer_bundle)
  # The libraries the launcher looks for: those of every program the archive brings.
  set(checked QuorviInstaller QuorviMac quorvi-codesign quorvi-defaults quorvi-install-privileged)
  if(TARGET ${QUORVI_EXTENSION_TARGET})
    list(APPEND checked ${QUORVI_EXTENSION_TARGET})
  endif()
  set(binaries "")
  foreach(target ${checked})
    list(APPEND binaries $<TARGET_FILE:${target}>)
  endforeach()
  set(launcher ${CMAKE_BINARY_DIR}/bundle/QuorviInstaller.launcher)
  add_custom_command(
    OUTPUT ${launcher}
    COMMAND ${CMAKE_SOURCE_DIR}/bundle/make-library-check ${CMAKE_SOURCE_DIR}/bundle/LibraryCheck.sh.in
            ${launcher} QuorviInstaller ${binaries}
    DEPENDS ${checked} ${CMAKE_SOURCE_DIR}/bundle/LibraryCheck.sh.in ${CMAKE_SOURCE_DIR}/bundle/make-library-check
    COMMENT "Listing the libraries the installer's launcher checks"
    VERBATIM)
  quorvi_bundle(quorvi_installer_bundle
    BUNDLE "Install Quorvi.app"
    APP QuorviInstaller
    APP_EXECUTABLE_NAME QuorviInstaller
    APP_INFO_PLIST ${CMAKE_BINARY_DIR}/bundle/Installer-Info.plist
    APP_LAUNCHER ${launcher}
    HELPERS quorvi-codesign quorvi-defaults quorvi-install-privileged
    IDENTITY "${QUORVI_BUILD_SIGNING_IDENTITY}")
endfunction()
cmake_language(DEFER CALL quorvi_installer_bundle)

# The archive: both bundles side by side at its top, as the user unpacks them into a folder
# (files owned by root in the listing, so no build machine's user names travel with it).
set(QUORVI_ARCHIVE_NAME "Quorvi-${QUORVI_BUNDLE_SHORT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}.tar.gz")
set(QUORVI_ARCHIVE ${CMAKE_BINARY_DIR}/${QUORVI_ARCHIVE_NAME})
add_custom_command(
  OUTPUT ${QUORVI_ARCHIVE}
  COMMAND tar --create --gzip --file ${QUORVI_ARCHIVE}.partial --sort=name --owner=0 --group=0
                   --numeric-owner "Install Quorvi.app" Quorvi.app
  COMMAND ${CMAKE_COMMAND} -E rename ${QUORVI_ARCHIVE}.partial ${QUORVI_ARCHIVE}
  COMMAND ${CMAKE_SOURCE_DIR}/packaging/release-sign ${QUORVI_ARCHIVE} ${CMAKE_BINARY_DIR}
  BYPRODUCTS ${QUORVI_ARCHIVE}.sig
  DEPENDS ${CMAKE_BINARY_DIR}/CMakeFiles/quorvi_app_bundle.stamp
          ${CMAKE_BINARY_DIR}/CMakeFiles/quorvi_installer_bundle.stamp
          ${CMAKE_SOURCE_DIR}/packaging/release-sign
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Packing ${QUORVI_ARCHIVE_NAME}"
  VERBATIM)
add_custom_target(quorvi_archive DEPENDS ${QUORVI_ARCHIVE})
add_dependencies(quorvi_archive quorvi_app_bundle quorvi_installer_bundle)

include(${CMAKE_SOURCE_DIR}/packaging/Package.cmake)
