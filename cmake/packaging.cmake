# The installation layout and the packages a user installs: a ZIP for Windows and
# a .tar.gz for Linux, made by CPack from a release build (scripts/package builds
# both). A package unpacks into one folder, the installation root:
#
#   Quiltarium-<version>-<platform>/
#     README.txt                how a desktop host starts the service
#     desktop/Quiltarium.html   the organizer page
#     desktop/config.json       the reviewed release configuration
#     desktop/profile/          the account folder of the standalone entry
#     bin/<platform>/           the service process, the standalone entry, the
#                               standalone rotation service and, on Linux, the
#                               minimal desktop host
#
# The programs take the folder two levels above their own folder as the
# installation root, hence bin/<platform>/.
#
# Before anything is archived the packaged configuration passes this build's
# release check, the check the service runs at every start
# (quiltarium-release-check; the Windows one runs under Wine), and a build that
# trusts a test certificate authority is refused.

if(WIN32)
  set(QUILTARIUM_PLATFORM_OS windows)
else()
  set(QUILTARIUM_PLATFORM_OS linux)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QUILTARIUM_PLATFORM_ARCH x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(QUILTARIUM_PLATFORM_ARCH arm64)
else()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" QUILTARIUM_PLATFORM_ARCH)
endif()
set(QUILTARIUM_PLATFORM ${QUILTARIUM_PLATFORM_OS}-${QUILTARIUM_PLATFORM_ARCH})
set(QUILTARIUM_PROGRAM_FOLDER bin/${QUILTARIUM_PLATFORM})

# The release check of a configuration file, built from the service's own code.
add_executable(quiltarium-release-check ${PROJECT_SOURCE_DIR}/packaging/release_check.cpp)
target_link_libraries(quiltarium-release-check PRIVATE host program_entry project_warnings)

# 1. The release configuration, checked before the programs are copied. The check
# is a component of its own, so that it can be run over an installed folder.
install(FILES ${PROJECT_SOURCE_DIR}/desktop/config.json DESTINATION desktop COMPONENT config)
# The Windows check runs under Wine (the emulator of cmake/mingw-w64.cmake), in a
# prefix of this build folder unless WINEPREFIX names one.
if(WIN32)
  set(release_check_windows TRUE)
  set(release_check_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
else()
  set(release_check_windows FALSE)
  set(release_check_emulator "")
endif()
install(CODE "
  set(QUILTARIUM_RELEASE_CHECK \"$<TARGET_FILE:quiltarium-release-check>\")
  set(QUILTARIUM_RELEASE_CHECK_EMULATOR \"${release_check_emulator}\")
  set(QUILTARIUM_RELEASE_CHECK_WINDOWS ${release_check_windows})
  set(QUILTARIUM_RELEASE_CHECK_WINEPREFIX \"${CMAKE_BINARY_DIR}/wine-prefix\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/release_check.cmake\")
" COMPONENT release_check)

# 2. The programs, from a build that trusts no test certificate authority.
install(CODE "
  if(NOT \"${QUILTARIUM_TEST_CA_FILE}\" STREQUAL \"\")
    message(FATAL_ERROR \"This build trusts the test certificate authority ${QUILTARIUM_TEST_CA_FILE} and is never packaged; package a release build (scripts/package).\")
  endif()
" COMPONENT programs)
set(packaged_programs quiltarium-service quiltarium-bridge quiltarium-rotation)
if(TARGET quiltarium-desktop)
  list(APPEND packaged_programs quiltarium-desktop)
endif()
install(TARGETS ${packaged_programs} RUNTIME DESTINATION ${QUILTARIUM_PROGRAM_FOLDER} COMPONENT programs)

# 3. The page, the standalone entry's account folder and the text for desktop hosts.
install(FILES ${QUILTARIUM_PAGE} DESTINATION desktop COMPONENT programs)
install(DIRECTORY DESTINATION desktop/profile COMPONENT programs)
if(WIN32)
  set(QUILTARIUM_EXE_SUFFIX .exe)
  set(QUILTARIUM_SEP "\\")
  set(QUILTARIUM_README_DATA_EXAMPLE "%LOCALAPPDATA%\\Quiltarium")
  set(QUILTARIUM_README_REQUIREMENTS "Runs on 64-bit Windows 10 or later; the programs need nothing else installed.")
  set(readme_newlines WIN32)
else()
  set(QUILTARIUM_EXE_SUFFIX "")
  set(QUILTARIUM_SEP "/")
  set(QUILTARIUM_README_DATA_EXAMPLE "~/.local/share/quiltarium")
  set(QUILTARIUM_README_REQUIREMENTS "Runs on 64-bit Debian 12 or a system with the same libraries: libcurl4,
libssl3 and libboost-json1.81.0 (apt-get install libcurl4 libssl3
libboost-json1.81.0).")
  set(readme_newlines UNIX)
endif()
string(REPLACE "/" "${QUILTARIUM_SEP}" QUILTARIUM_README_BIN "${QUILTARIUM_PROGRAM_FOLDER}/")
if(TARGET quiltarium-desktop)
  set(QUILTARIUM_README_DESKTOP_LINE "\n  ${QUILTARIUM_README_BIN}quiltarium-desktop\n      the minimal desktop host")
  set(QUILTARIUM_README_DESKTOP_HOST "
The minimal desktop host does steps 1 to 3 and prints the page address, which
it also opens in the default browser when there is a desktop session; Ctrl-C
ends it and the service:

  ${QUILTARIUM_README_BIN}quiltarium-desktop [--no-browser] DATA_FOLDER [PORT]
")
else()
  set(QUILTARIUM_README_DESKTOP_LINE "")
  set(QUILTARIUM_README_DESKTOP_HOST "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt.in ${CMAKE_BINARY_DIR}/package/README.txt
  @ONLY NEWLINE_STYLE ${readme_newlines})
install(FILES ${CMAKE_BINARY_DIR}/package/README.txt DESTINATION . COMPONENT programs)

# The package: Quiltarium-<version>-<platform>.zip / .tar.gz under build/.
set(CPACK_PACKAGE_NAME Quiltarium)
set(CPACK_PACKAGE_VENDOR Quiltarium)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quiltarium: the local companion service of the embroidery design organizer")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Quiltarium-${PROJECT_VERSION}-${QUILTARIUM_PLATFORM})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_SOURCE_DIR}/build)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
include(CPack)

# The HTTP client of the package test for the Windows package (tests/package/run):
# the Windows service answers only Windows processes of its own user.
if(QUILTARIUM_TESTS AND WIN32)
  add_executable(package_http_probe ${PROJECT_SOURCE_DIR}/tests/package/http_probe_win.cpp)
  set_target_properties(package_http_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(package_http_probe PRIVATE ws2_32 project_warnings)
endif()

# The release check of the install step and the refusal of this (test) build.
if(QUILTARIUM_TESTS AND NOT WIN32)
  add_test(NAME package_release_check_test
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/release_check_test.sh ${CMAKE_BINARY_DIR}
      ${QUILTARIUM_SUPABASE_URL} ${QUILTARIUM_WEBSITE_URL}
      ${QUILTARIUM_PUBLISHABLE_KEY_PREFIX} ${QUILTARIUM_PADDLE_TOKEN_PREFIX})
  set_tests_properties(package_release_check_test PROPERTIES LABELS package TIMEOUT 300)
endif()
