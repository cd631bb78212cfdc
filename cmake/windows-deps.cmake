# Dependencies of the Windows build. Only boost/ and CLI/ of the build machine's
# headers go on the include path, through a folder of links: /usr/include itself
# would put the Linux C library's headers in front of mingw-w64's.
set(QUILTARIUM_HOST_INCLUDE /usr/include CACHE PATH "Where the Debian Boost and CLI11 headers are")
set(deps_include ${CMAKE_BINARY_DIR}/deps-include)
file(MAKE_DIRECTORY ${deps_include})
foreach(dir boost CLI)
  if(NOT EXISTS ${QUILTARIUM_HOST_INCLUDE}/${dir})
    message(FATAL_ERROR "${QUILTARIUM_HOST_INCLUDE}/${dir} is missing (scripts/setup installs it)")
  endif()
  if(NOT EXISTS ${deps_include}/${dir})
    file(CREATE_LINK ${QUILTARIUM_HOST_INCLUDE}/${dir} ${deps_include}/${dir} SYMBOLIC)
  endif()
endforeach()

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX UNICODE _UNICODE)

# Header-only Boost (Asio), and Boost.JSON compiled from its
# source header.
add_library(boost_headers INTERFACE)
target_include_directories(boost_headers SYSTEM INTERFACE ${deps_include})
target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS boost_headers)

add_library(boost_sources STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_sources.cpp)
target_link_libraries(boost_sources PUBLIC boost_headers)
add_library(Boost::json ALIAS boost_sources)

add_library(cli11 INTERFACE)
target_include_directories(cli11 SYSTEM INTERFACE ${deps_include})
add_library(CLI11::CLI11 ALIAS cli11)

if(QUILTARIUM_TESTS)
  set(googletest_source /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${googletest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    if(TARGET ${t})
      # Third-party code: its warnings are not ours to fix.
      target_compile_options(${t} PRIVATE -w)
    endif()
  endforeach()
  # GoogleTest's own build names its targets GTest::gtest, GTest::gtest_main, GTest::gmock.
endif()

# CTest runs the Windows test programs under Wine (scripts/test-windows makes the
# prefix and sets WINEPREFIX).
find_program(QUILTARIUM_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(QUILTARIUM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILTARIUM_WINE})
endif()
