# Writes OUTPUT, a C++ source that holds each page script of SCRIPTS
# ("|"-separated file names, relative to SOURCE_DIR) as bytes, looked up by
# file name through pelivo::automation::js::page_script().
# Run as a script:
#   cmake -DOUTPUT=... -DSOURCE_DIR=... -DSCRIPTS=a.js|b.js -P embed_scripts.cmake

string(REPLACE "|" ";" SCRIPTS "${SCRIPTS}")
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS SCRIPTS)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Every byte as a character literal, so that the table is a constant.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # The final '\0' keeps the array non-empty for an empty file.
  string(APPEND arrays "constexpr char SCRIPT_${index}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(SCRIPT_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from src/automation/js by embed_scripts.cmake; edit the scripts, not this.
#include \"automation/js/page_scripts.h\"

#include <stdexcept>
#include <string>
#include <utility>

namespace pelivo::automation::js {
namespace {

${arrays}
constexpr std::pair<std::string_view, std::string_view> SCRIPTS[] = {
${entries}};

}  // namespace

std::string_view page_script(std::string_view name) {
    for (const auto& [file, text] : SCRIPTS) {
        if (file == name)
            return text;
    }
    throw std::invalid_argument(\"no page script named \" + std::string(name));
}

}  // namespace pelivo::automation::js
")

# Rewrite only on a change, so that an unchanged script rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
