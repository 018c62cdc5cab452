/*
 * Gives names for the style and weight enums. A value outside the named ones falls out of the
 * switch and stops the process through base::Fatal.
 */
#include "toolkit/font/font.h"

#include "base/error.h"

namespace toolkit::font {

std::string String(Style style) {
  switch (style) {
    case Regular:
      return "Regular";
    case Italic:
      return "Italic";
  }
  // Reached for any integer cast into Style that names no enumerator, such as Style(2).
  base::Fatal("invalid Style");
}

std::string String(Weight weight) {
  switch (weight) {
    case Thin:
      return "Thin";
    case ExtraLight:
      return "ExtraLight";
    case Light:
      return "Light";
    case Normal:
      return "Normal";
    case Medium:
      return "Medium";
    case SemiBold:
      return "SemiBold";
    case Bold:
      return "Bold";
    case ExtraBold:
      return "ExtraBold";
    case Black:
      return "Black";
  }
  base::Fatal("invalid Weight");
}

}  // namespace toolkit::font
