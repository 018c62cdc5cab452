# Writes OUTPUT, a C++ source that defines the bytes of the file INPUT as
# kmconverter::kIconPNGBytes and its length as kmconverter::kIconPNGLength.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR length "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from icon.png by embed.cmake; do not edit.
#include <cstddef>

namespace kmconverter {
extern const unsigned char kIconPNGBytes[];
extern const size_t kIconPNGLength;
const unsigned char kIconPNGBytes[] = {
${bytes}
};
const size_t kIconPNGLength = ${length};
}  // namespace kmconverter
")
