# One INTERFACE target that every target of ours links: language level,
# warnings, sanitizers and the definitions that tell the code where it lives.
add_library(pelivo_settings INTERFACE)
target_compile_features(pelivo_settings INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)

if(WIN32)
  # Windows 10 and later, with either compiler (MSVC, or MinGW-w64 for the
  # cross-compiled check of the core layers).
  target_compile_definitions(pelivo_settings INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
  # nlohmann/json turns a path into JSON with path::string(), the ANSI code
  # page there: without it, a path put into JSON unconverted does not
  # compile; common::path_to_utf8 is the way.
  target_compile_definitions(pelivo_settings INTERFACE
    JSON_HAS_FILESYSTEM=0 JSON_HAS_EXPERIMENTAL_FILESYSTEM=0)
endif()
if(MSVC)
  target_compile_options(pelivo_settings INTERFACE /W4 /utf-8 /permissive- /bigobj)
else()
  target_compile_options(pelivo_settings INTERFACE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
    # g++ 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
  if(PELIVO_WERROR)
    target_compile_options(pelivo_settings INTERFACE -Werror)
    target_compile_definitions(pelivo_settings INTERFACE _GLIBCXX_ASSERTIONS)
  endif()
endif()
if(PELIVO_WERROR AND MSVC)
  target_compile_options(pelivo_settings INTERFACE /WX)
endif()

target_compile_definitions(pelivo_settings INTERFACE
  QT_NO_CONTEXTLESS_CONNECT
  BOOST_ASIO_NO_DEPRECATED
  PELIVO_VERSION="${PROJECT_VERSION}")

# Where the source tree is, for the few files of a development build that look
# for things in it. Set on those files only: on every file it would make each
# checkout's objects differ, and no compiler cache could share them.
function(pelivo_knows_source_dir)
  set_property(SOURCE ${ARGN} APPEND PROPERTY
    COMPILE_DEFINITIONS PELIVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

if(PELIVO_SANITIZE)
  target_compile_options(pelivo_settings INTERFACE -fsanitize=${PELIVO_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(pelivo_settings INTERFACE -fsanitize=${PELIVO_SANITIZE})
endif()
