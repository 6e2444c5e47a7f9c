# The Debian package (target quorvi_deb, not part of `all`):
# ${CMAKE_BINARY_DIR}/quorvi_<version>_<arch>.deb and its detached signature .deb.sig, made by
# packaging/make-deb from the signed Quorvi.app of this build tree, signed again with the
# build's identity once its programs are stripped (see that script).

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QUORVI_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _quorvi_dpkg_rc)
if(NOT _quorvi_dpkg_rc EQUAL 0)
  set(QUORVI_DEB_ARCH unknown)
endif()
set(QUORVI_DEB_NAME "quorvi_${QUORVI_BUNDLE_SHORT_VERSION}_${QUORVI_DEB_ARCH}.deb")
set(QUORVI_DEB ${CMAKE_BINARY_DIR}/${QUORVI_DEB_NAME})
file(GLOB_RECURSE _quorvi_packaging_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/*)
add_custom_command(
  OUTPUT ${QUORVI_DEB}
  BYPRODUCTS ${QUORVI_DEB}.sig
  COMMAND ${CMAKE_SOURCE_DIR}/packaging/make-deb ${CMAKE_BINARY_DIR} ${QUORVI_BUNDLE_SHORT_VERSION}
          $<TARGET_FILE:quorvi-codesign> "${QUORVI_BUILD_SIGNING_IDENTITY}"
  DEPENDS ${CMAKE_BINARY_DIR}/CMakeFiles/quorvi_app_bundle.stamp ${_quorvi_packaging_files} quorvi-codesign
          quorvi-install-privileged
  COMMENT "Packing ${QUORVI_DEB_NAME}"
  VERBATIM)
add_custom_target(quorvi_deb DEPENDS ${QUORVI_DEB})
add_dependencies(quorvi_deb quorvi_app_bundle quorvi-install-privileged)
