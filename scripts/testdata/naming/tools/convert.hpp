// A header in a folder outside the usual packages, with a suffix of its own:
// checked where it is included.
#pragma once

namespace tools {

int frame_total(int n);  // bad: a function in snake_case

}  // namespace tools
