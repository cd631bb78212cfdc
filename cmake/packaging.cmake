# The installation layout and the packages a user installs: a ZIP for Windows and
# a .tar.gz for Linux, the Windows installer (NSIS) and the Debian package, made
# by CPack from a release build (scripts/package builds them). The ZIP and the
# tarball unpack into one folder, the installation root:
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
# The Windows installer puts the same layout into %LOCALAPPDATA%\Programs\Quiltarium
# for the user alone (no administrator rights), with a Start-menu shortcut to the
# desktop host and an uninstaller; the Debian package puts it into /opt/quiltarium
# with /usr/bin/quiltarium, a desktop entry and the icon. The icon has one source,
# packaging/quiltarium.svg, from which the .ico and the PNG are made here.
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
  if(${QUILTARIUM_TEST_ANY_ACCOUNT_PORT})
    message(FATAL_ERROR \"This build accepts its account-service address on any port and is never packaged; package a release build (scripts/package).\")
  endif()
" COMPONENT programs)
set(packaged_programs quiltarium-service quiltarium-bridge quiltarium-rotation quiltarium-desktop)

# The icon, made at build time from its one source: a 256-pixel PNG (the Linux
# desktop entry's) and, for Windows, an .ico of the usual sizes.
find_program(QUILTARIUM_RSVG_CONVERT rsvg-convert)
find_program(QUILTARIUM_ICOTOOL icotool)
set(QUILTARIUM_ICON_SVG ${PROJECT_SOURCE_DIR}/packaging/quiltarium.svg)
set(icon_folder ${CMAKE_BINARY_DIR}/icon)
set(QUILTARIUM_ICON_PNG ${icon_folder}/quiltarium.png)
set(QUILTARIUM_ICO ${icon_folder}/quiltarium.ico)
if(NOT QUILTARIUM_RSVG_CONVERT OR (WIN32 AND NOT QUILTARIUM_ICOTOOL))
  message(FATAL_ERROR "The icon is made with rsvg-convert (librsvg2-bin) and icotool (icoutils); scripts/setup installs them.")
endif()
set(icon_outputs ${QUILTARIUM_ICON_PNG})
add_custom_command(OUTPUT ${QUILTARIUM_ICON_PNG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_folder}
  COMMAND ${QUILTARIUM_RSVG_CONVERT} -w 256 -h 256 -o ${QUILTARIUM_ICON_PNG} ${QUILTARIUM_ICON_SVG}
  DEPENDS ${QUILTARIUM_ICON_SVG} VERBATIM)
if(WIN32)
  set(icon_commands)
  set(icon_pngs)
  foreach(size 16 24 32 48 64 128)
    list(APPEND icon_commands COMMAND ${QUILTARIUM_RSVG_CONVERT} -w ${size} -h ${size} -o ${icon_folder}/icon-${size}.png ${QUILTARIUM_ICON_SVG})
    list(APPEND icon_pngs ${icon_folder}/icon-${size}.png)
  endforeach()
  # The 256-pixel image is kept as PNG inside the .ico, as Windows expects.
  add_custom_command(OUTPUT ${QUILTARIUM_ICO}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_folder}
    ${icon_commands}
    COMMAND ${QUILTARIUM_ICOTOOL} -c -o ${QUILTARIUM_ICO} ${icon_pngs} -r ${QUILTARIUM_ICON_PNG}
    DEPENDS ${QUILTARIUM_ICON_SVG} ${QUILTARIUM_ICON_PNG} VERBATIM)
  list(APPEND icon_outputs ${QUILTARIUM_ICO})
endif()
add_custom_target(quiltarium_icon ALL DEPENDS ${icon_outputs})

# Each Windows program carries a version resource and the icon.
if(WIN32)
  set(descriptions
    "quiltarium-service=Quiltarium service process"
    "quiltarium-bridge=Quiltarium standalone entry"
    "quiltarium-rotation=Quiltarium rotation service"
    "quiltarium-desktop=Quiltarium")
  foreach(entry IN LISTS descriptions)
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 QUILTARIUM_RC_NAME)
    list(GET entry 1 QUILTARIUM_RC_DESCRIPTION)
    set(rc ${CMAKE_BINARY_DIR}/resources/${QUILTARIUM_RC_NAME}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/version.rc.in ${rc} @ONLY)
    target_sources(${QUILTARIUM_RC_NAME} PRIVATE ${rc})
    set_source_files_properties(${rc} TARGET_DIRECTORY ${QUILTARIUM_RC_NAME} PROPERTIES OBJECT_DEPENDS ${QUILTARIUM_ICO})
    add_dependencies(${QUILTARIUM_RC_NAME} quiltarium_icon)
  endforeach()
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
set(QUILTARIUM_README_DESKTOP_LINE "\n  ${QUILTARIUM_README_BIN}quiltarium-desktop${QUILTARIUM_EXE_SUFFIX}\n      the desktop host")
if(WIN32)
  set(QUILTARIUM_README_DESKTOP_HOST "
The desktop host does all of this and shows the organizer in an app window of
Edge (or another Chromium-family browser on the machine; else the default
browser); closing that window stops the service. Its data folder is
%LOCALAPPDATA%\\Quiltarium unless one is named. With --no-browser it only
prints the page address and stops when its standard input ends:

  ${QUILTARIUM_README_BIN}quiltarium-desktop.exe [--no-browser] [DATA_FOLDER [PORT]]
")
else()
  set(QUILTARIUM_README_DESKTOP_HOST "
The desktop host does all of this and shows the organizer in a window of its
own (WebKitGTK 4.1: apt-get install libwebkit2gtk-4.1-0), or in the default
browser when the window cannot be shown; closing the window stops the
service. Its data folder is ~/.local/share/quiltarium unless one is named.
With --no-browser it only prints the page address; Ctrl-C or the end of its
standard input ends it and the service:

  ${QUILTARIUM_README_BIN}quiltarium-desktop [--no-browser] [DATA_FOLDER [PORT]]
")
endif()
# configure_file sets the line ends of the template's own lines only: the texts
# put in carry theirs.
if(WIN32)
  foreach(text QUILTARIUM_README_DESKTOP_LINE QUILTARIUM_README_DESKTOP_HOST QUILTARIUM_README_REQUIREMENTS)
    string(REPLACE "\n" "\r\n" ${text} "${${text}}")
  endforeach()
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
set(CPACK_PACKAGE_CONTACT "Quiltarium <support@pomeridge.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL "${QUILTARIUM_WEBSITE_URL}")
# What differs per generator (file names, the Debian package's /opt prefix).
configure_file(${PROJECT_SOURCE_DIR}/packaging/generators.cmake.in ${CMAKE_BINARY_DIR}/package/generators.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package/generators.cmake)
if(WIN32)
  set(CPACK_GENERATOR ZIP NSIS)
  # A per-user installer of our own template (packaging/nsis/NSIS.template.in).
  set(CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/nsis)
  set(CPACK_PACKAGE_INSTALL_DIRECTORY Quiltarium)
  set(CPACK_NSIS_MUI_ICON ${QUILTARIUM_ICO})
  set(CPACK_NSIS_MUI_UNIICON ${QUILTARIUM_ICO})
  set(CPACK_NSIS_DISPLAY_NAME Quiltarium)
  set(CPACK_NSIS_PACKAGE_NAME Quiltarium)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME quiltarium)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY (packaging/generators.cmake.in).
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quiltarium keeps a library of embroidery designs (DST, EXP, JEF, PEC and PES),
 labels them through the Pomeridge account service, and rotates and mirrors
 them locally. This package holds the desktop window and the local companion
 service it starts.")

  # The Debian package's place in the system: /usr/bin/quiltarium, the desktop
  # entry, the icon and the documents Debian asks for. Installed only into
  # /opt/quiltarium (the Debian package's prefix), never beside the tarball's
  # layout. file(INSTALL) puts DESTDIR in front by itself; links and
  # folders get it here.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/quiltarium.desktop ${CMAKE_BINARY_DIR}/package/quiltarium.desktop COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/package/copyright COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/opt/quiltarium\")
      set(system \"\$ENV{DESTDIR}\")
      file(INSTALL \"${CMAKE_BINARY_DIR}/package/quiltarium.desktop\" DESTINATION /usr/share/applications)
      file(INSTALL \"${QUILTARIUM_ICON_PNG}\" DESTINATION /usr/share/icons/hicolor/256x256/apps)
      file(INSTALL \"${CMAKE_BINARY_DIR}/package/copyright\" DESTINATION /usr/share/doc/quiltarium)
      execute_process(COMMAND gzip -9n -c \"${CMAKE_BINARY_DIR}/package/changelog\"
        OUTPUT_FILE \"${CMAKE_BINARY_DIR}/package/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)
      file(INSTALL \"${CMAKE_BINARY_DIR}/package/changelog.gz\" DESTINATION /usr/share/doc/quiltarium)
      file(MAKE_DIRECTORY \"\${system}/usr/bin\")
      file(CREATE_LINK /opt/quiltarium/${QUILTARIUM_PROGRAM_FOLDER}/quiltarium-desktop \"\${system}/usr/bin/quiltarium\" SYMBOLIC)
      file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/lintian-overrides\" DESTINATION /usr/share/lintian/overrides RENAME quiltarium)
    endif()
  " COMPONENT programs)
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
