// A source in a folder outside the usual packages, with a suffix that CMake
// compiles as C++.
#include "tools/convert.hpp"

namespace tools {

int frame_total(int n) { return n; }

int Convert(int Count) { return frame_total(Count); }  // bad: a parameter in upper camel case

}  // namespace tools
