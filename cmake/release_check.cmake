# Part of the install step (cmake/packaging.cmake): runs this build's release check
# on the release configuration just installed, so that a package whose
# configuration the service would refuse is never made. Expects
#   QUILTARIUM_RELEASE_CHECK            the quiltarium-release-check program
#   QUILTARIUM_RELEASE_CHECK_EMULATOR   what runs it (Wine for the Windows build), or empty
#   QUILTARIUM_RELEASE_CHECK_WINDOWS    true when it is a Windows program
#   QUILTARIUM_RELEASE_CHECK_WINEPREFIX the Wine prefix to use when WINEPREFIX is unset
set(config "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/desktop/config.json")
set(argument "${config}")
if(QUILTARIUM_RELEASE_CHECK_WINDOWS)
  if(NOT QUILTARIUM_RELEASE_CHECK_EMULATOR)
    message(FATAL_ERROR "The release check of the Windows build runs under Wine, which was not found when this build was configured (scripts/setup installs wine64).")
  endif()
  if(NOT DEFINED ENV{WINEPREFIX})
    set(ENV{WINEPREFIX} "${QUILTARIUM_RELEASE_CHECK_WINEPREFIX}")
  endif()
  # Quiet, no display, no add-on installers.
  set(ENV{WINEDEBUG} "-all")
  set(ENV{WINEDLLOVERRIDES} "mscoree=;mshtml=")
  unset(ENV{DISPLAY})
  unset(ENV{WAYLAND_DISPLAY})
  # The installation folder as Wine's drive Z: sees it.
  set(argument "Z:${config}")
endif()
execute_process(
  COMMAND ${QUILTARIUM_RELEASE_CHECK_EMULATOR} "${QUILTARIUM_RELEASE_CHECK}" "${argument}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
string(STRIP "${errors}" errors)
if(NOT status STREQUAL "0")
  if(errors STREQUAL "")
    set(errors "exit status ${status}")
  endif()
  message(FATAL_ERROR "The release configuration ${config} fails this build's release check: ${errors}")
endif()
message(STATUS "Release check: ${config} is this build's production configuration")
