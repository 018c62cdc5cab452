# Writes OUTPUT, a C++ source that defines the bytes of the file INPUT as
# kmconverter::iconPNGBytes and its length as kmconverter::iconPNGLength.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR length "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from icon.png by embed.cmake; do not edit.
#include <cstddef>

namespace kmconverter {
extern const unsigned char iconPNGBytes[];
extern const size_t iconPNGLength;
const unsigned char iconPNGBytes[] = {
${bytes}
};
const size_t iconPNGLength = ${length};
}  // namespace kmconverter
")
