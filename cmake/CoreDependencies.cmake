# The dependencies of the core layers (common, state, the driver client) when
# they are built alone, e.g. cross-compiled for Windows: all of them
# header-only, taken from the build machine's headers, and GoogleTest built
# from its source package. The headers are seen through a folder of links of
# their own, so that a cross compiler never finds the host's C library there.

set(PELIVO_HOST_INCLUDE /usr/include CACHE PATH "Where the header-only libraries are")
set(PELIVO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source")

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(library IN ITEMS boost nlohmann spdlog fmt)
  if(NOT EXISTS ${PELIVO_HOST_INCLUDE}/${library})
    message(FATAL_ERROR "${PELIVO_HOST_INCLUDE}/${library} is missing (scripts/bootstrap installs it)")
  endif()
  file(CREATE_LINK ${PELIVO_HOST_INCLUDE}/${library} ${host_headers}/${library} SYMBOLIC)
endforeach()

# Boost.Process includes <Windows.h>; MinGW-w64's header is windows.h, and
# this file system tells the two apart.
if(WIN32 AND NOT MSVC)
  find_file(PELIVO_MINGW_WINDOWS_H windows.h REQUIRED)
  file(CREATE_LINK ${PELIVO_MINGW_WINDOWS_H} ${host_headers}/Windows.h SYMBOLIC)
endif()

find_package(Threads REQUIRED)

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers INTERFACE ${host_headers})
if(WIN32)
  # Asio's sockets and pipes, Process v2's process calls.
  target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock ntdll shell32 advapi32 user32 bcrypt)
endif()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${host_headers})

add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
target_include_directories(spdlog::spdlog INTERFACE ${host_headers})
target_compile_definitions(spdlog::spdlog INTERFACE
  SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY $<$<BOOL:${WIN32}>:SPDLOG_WCHAR_FILENAMES>)

if(PELIVO_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PELIVO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(library IN ITEMS gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${library})
      add_library(GTest::${library} ALIAS ${library})
    endif()
  endforeach()
endif()
