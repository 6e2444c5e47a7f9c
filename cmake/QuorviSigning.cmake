# Code-signing settings of the build.
#
#   QUORVI_TEAM_ID            developer team identifier (ten characters, A-Z 0-9)
#   QUORVI_ANCHOR_PUBLIC_KEY  trusted anchor: Ed25519 public key, 64 hex digits
#   QUORVI_SIGNING_IDENTITY   identity file (developer key + certificate) to sign bundles with
#
# Given no anchor, the build tree gets a development anchor and (unless QUORVI_TEAM_ID is
# set) a development team, made once and kept in ${QUORVI_SIGNING_DIR} (build/signing: never
# committed), and the build signs its bundles with an identity issued by that anchor (made
# at build time by `quorvi-codesign --make-dev-identity`), so tests run against signed
# bundles. No private key lives in the source tree.
#
# Sets for the rest of the build:
#   QUORVI_EFFECTIVE_TEAM_ID, QUORVI_EFFECTIVE_ANCHOR_PUBLIC_KEY, QUORVI_DEVELOPMENT_ANCHOR (0/1)
#   QUORVI_SIGNING_DIR                       build/signing
#   QUORVI_BUILD_SIGNING_IDENTITY            the identity file the build signs with ("" = none)
#   QUORVI_SIGNING_GENERATED_DIR             folder of the generated CodeSigningBuildSettings.h

set(QUORVI_TEAM_ID "" CACHE STRING
    "Developer team identifier (ten characters A-Z 0-9); empty: a development team for this build tree")
set(QUORVI_ANCHOR_PUBLIC_KEY "" CACHE STRING
    "Trusted code-signing anchor, an Ed25519 public key as 64 hex digits; empty: a development anchor for this build tree")
set(QUORVI_SIGNING_IDENTITY "" CACHE FILEPATH
    "Signing identity file the build signs bundles with; empty: the development identity (development anchor only)")

set(QUORVI_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
set(QUORVI_SIGNING_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated/codesign)

if(QUORVI_TEAM_ID AND NOT QUORVI_TEAM_ID MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "QUORVI_TEAM_ID must be ten characters A-Z or 0-9, not '${QUORVI_TEAM_ID}'")
endif()

if(QUORVI_ANCHOR_PUBLIC_KEY)
  string(TOLOWER "${QUORVI_ANCHOR_PUBLIC_KEY}" _quorvi_anchor)
  string(LENGTH "${_quorvi_anchor}" _quorvi_anchor_length)
  if(NOT _quorvi_anchor MATCHES "^[0-9a-f]+$" OR NOT _quorvi_anchor_length EQUAL 64)
    message(FATAL_ERROR "QUORVI_ANCHOR_PUBLIC_KEY must be 64 hexadecimal digits")
  endif()
  if(NOT QUORVI_TEAM_ID)
    message(FATAL_ERROR "QUORVI_ANCHOR_PUBLIC_KEY needs QUORVI_TEAM_ID (the team its certificates are for)")
  endif()
  set(QUORVI_EFFECTIVE_ANCHOR_PUBLIC_KEY ${_quorvi_anchor})
  set(QUORVI_EFFECTIVE_TEAM_ID ${QUORVI_TEAM_ID})
  set(QUORVI_DEVELOPMENT_ANCHOR 0)
  set(QUORVI_BUILD_SIGNING_IDENTITY "${QUORVI_SIGNING_IDENTITY}")
  if(NOT QUORVI_SIGNING_IDENTITY)
    message(WARNING "No QUORVI_SIGNING_IDENTITY: the bundles this build assembles stay unsigned")
  endif()
else()
  file(MAKE_DIRECTORY ${QUORVI_SIGNING_DIR})
  file(CHMOD ${QUORVI_SIGNING_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  if(NOT EXISTS ${QUORVI_SIGNING_DIR}/anchor.key OR NOT EXISTS ${QUORVI_SIGNING_DIR}/anchor.pub)
    file(REMOVE ${QUORVI_SIGNING_DIR}/anchor.key ${QUORVI_SIGNING_DIR}/anchor.pub)
    try_run(_quorvi_anchor_run _quorvi_anchor_compiled
      ${QUORVI_SIGNING_DIR}/keygen ${CMAKE_SOURCE_DIR}/cmake/signing/MakeDevAnchor.cpp
      CMAKE_FLAGS -DCMAKE_CXX_STANDARD=20
      LINK_LIBRARIES PkgConfig::SODIUM
      COMPILE_OUTPUT_VARIABLE _quorvi_anchor_compile_output
      RUN_OUTPUT_VARIABLE _quorvi_anchor_run_output
      ARGS ${QUORVI_SIGNING_DIR})
    if(NOT _quorvi_anchor_compiled OR NOT _quorvi_anchor_run EQUAL 0)
      message(FATAL_ERROR "Cannot make the development signing anchor:\n"
                          "${_quorvi_anchor_compile_output}\n${_quorvi_anchor_run_output}")
    endif()
    file(REMOVE_RECURSE ${QUORVI_SIGNING_DIR}/keygen)
    message(STATUS "Made a development code-signing anchor in ${QUORVI_SIGNING_DIR}")
  endif()
  file(STRINGS ${QUORVI_SIGNING_DIR}/anchor.pub _quorvi_anchor LIMIT_COUNT 1)
  if(NOT _quorvi_anchor MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${QUORVI_SIGNING_DIR}/anchor.pub is damaged: remove anchor.key and anchor.pub to make new ones")
  endif()
  if(QUORVI_TEAM_ID)
    set(QUORVI_EFFECTIVE_TEAM_ID ${QUORVI_TEAM_ID})
  else()
    if(NOT EXISTS ${QUORVI_SIGNING_DIR}/team.txt)
      string(RANDOM LENGTH 10 ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" _quorvi_team)
      file(WRITE ${QUORVI_SIGNING_DIR}/team.txt "${_quorvi_team}\n")
    endif()
    file(STRINGS ${QUORVI_SIGNING_DIR}/team.txt QUORVI_EFFECTIVE_TEAM_ID LIMIT_COUNT 1)
  endif()
  set(QUORVI_EFFECTIVE_ANCHOR_PUBLIC_KEY ${_quorvi_anchor})
  set(QUORVI_DEVELOPMENT_ANCHOR 1)
  if(QUORVI_SIGNING_IDENTITY)
    set(QUORVI_BUILD_SIGNING_IDENTITY "${QUORVI_SIGNING_IDENTITY}")
  else()
    set(QUORVI_BUILD_SIGNING_IDENTITY ${QUORVI_SIGNING_DIR}/identity.plist)
  endif()
  message(STATUS "Code signing: development anchor, team ${QUORVI_EFFECTIVE_TEAM_ID}")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/signing/CodeSigningBuildSettings.h.in
               ${QUORVI_SIGNING_GENERATED_DIR}/CodeSigningBuildSettings.h @ONLY)

# The development identity the build signs with, issued by the development anchor at build
# time (the signing program is part of the build). Remade when the team or anchor changes.
if(QUORVI_DEVELOPMENT_ANCHOR AND NOT QUORVI_SIGNING_IDENTITY)
  add_custom_command(
    OUTPUT ${QUORVI_SIGNING_DIR}/identity.plist
    COMMAND quorvi-codesign --make-dev-identity ${QUORVI_SIGNING_DIR} --team ${QUORVI_EFFECTIVE_TEAM_ID}
    DEPENDS ${QUORVI_SIGNING_GENERATED_DIR}/CodeSigningBuildSettings.h
    COMMENT "Issuing the development signing identity for team ${QUORVI_EFFECTIVE_TEAM_ID}"
    VERBATIM)
  add_custom_target(quorvi_signing_identity ALL DEPENDS ${QUORVI_SIGNING_DIR}/identity.plist)
endif()
