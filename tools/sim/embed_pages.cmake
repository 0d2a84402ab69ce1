# Writes OUTPUT, a C++ source holding each file of FILES ("|"-separated,
# relative to SOURCE_DIR) as bytes, looked up by name through page_file().
# Run as a script: cmake -DOUTPUT=... -DSOURCE_DIR=... -DFILES=a|b -P embed_pages.cmake

string(REPLACE "|" ";" FILES "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps the array non-empty for an empty file.
  string(APPEND arrays "const unsigned char FILE_${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", {reinterpret_cast<const char*>(FILE_${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from tools/sim/pages by embed_pages.cmake; edit the pages, not this.
#include \"sim/pages.h\"

#include <utility>

namespace pelivo::sim {
namespace {

${arrays}
const std::pair<std::string_view, std::string_view> FILES[] = {
${entries}};

}  // namespace

std::string_view page_file(std::string_view name) {
    for (const auto& [file, bytes] : FILES) {
        if (file == name)
            return bytes;
    }
    return {};
}

}  // namespace pelivo::sim
")

file(WRITE "${OUTPUT}" "${source}")
