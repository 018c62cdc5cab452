/*
 * Turns the input enums into printable names; a TextInputState outside its three values stops the
 * process.
 */
#include "toolkit/io/input/input.h"

#include "base/error.h"

namespace toolkit::io::input {

std::string String(TextInputState s) {
  switch (s) {
    case TextInputState::Keep:
      return "Keep";
    case TextInputState::Close:
      return "Close";
    case TextInputState::Open:
      return "Open";
  }
  base::Fatal("unexpected value");
}

std::string String(SemanticGestures g) {
  std::string s;
  // Only the click bit has a name, so a set holding just the scroll bit yields an empty string.
  if (Contain(g, ClickGesture)) s += "Click";
  return s;
}

}  // namespace toolkit::io::input
