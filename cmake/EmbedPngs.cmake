# Script mode: writes OUTPUT, a C++ source holding the PNG files given as SIZES (pixels) and FILES,
# so that the window carries its icon without looking it up in an icon theme.
#   cmake -DOUTPUT=out.cpp -DSIZES="16;32" -DFILES="a.png;b.png" -P EmbedPngs.cmake
set(body "")
set(entries "")
foreach(size file IN ZIP_LISTS SIZES FILES)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
  string(APPEND body "const unsigned char png${size}[] = {\n    ${bytes}\n};\n")
  string(APPEND entries "    {png${size}, sizeof png${size}},\n")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by the build from the icon's PNG files.
#include \"WindowIcon.hpp\"

namespace {
${body}
const WindowIconPng pngs[] = {
${entries}};
} // namespace

std::span<const WindowIconPng> WindowIconPngs()
{
    return pngs;
}
")
# Only a changed icon rebuilds what depends on it.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
