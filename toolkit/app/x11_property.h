// The one reader of window properties in the X11 driver and its test support:
// XGetWindowProperty in pieces over the property's offsets, up to a limit the
// caller names, with Xlib's buffer freed.
#pragma once

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace toolkit::app::internal {

// A property as read.
struct x11Property {
  // The property's type; None when the window has no such property.
  Atom type = None;
  // 8, 16 or 32; 0 when there is no property.
  int format = 0;
  // The items read, of format 8.
  std::string bytes;
  // The items read, of format 16 or 32, one in each long (Xlib hands out
  // format-32 items as C longs, whatever their size on the wire).
  std::vector<long> values;
  // Every item was read. Not so when the property is longer than the limit,
  // is not of the type asked for (then no item is read), or was replaced by
  // one of another type or format between two pieces.
  bool whole = false;
};

// The limit that reads the whole property, however long.
inline constexpr long kWholeProperty = LONG_MAX;

enum class afterRead {
  Keep,
  // The server deletes the property with the read of its last piece (and a
  // PropertyNotify tells the owner, as ICCCM 2.4 and 2.7.2 want). A read cut
  // short by the limit or by a type the caller did not ask for leaves it.
  Delete,
};

// Reads at most maxUnits 32-bit units of the property (X counts a
// property's length in them: one unit is four items of format 8, two of
// format 16, one of format 32). A type other than AnyPropertyType reads only
// a property of that type. nullopt when a request fails.
std::optional<x11Property> readProperty(Display* d, ::Window w, Atom property, long maxUnits,
                                        Atom type = AnyPropertyType,
                                        afterRead after = afterRead::Keep);

}  // namespace toolkit::app::internal
