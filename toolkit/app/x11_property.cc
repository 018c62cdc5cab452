#include "toolkit/app/x11_property.h"

#include <algorithm>
#include <memory>

namespace toolkit::app::internal {

namespace {

// Each request asks for at most this many units (4 MiB): a property of any
// length is read without one reply as large as itself.
constexpr long kPieceUnits = 0x100000;

struct xFree {
  void operator()(unsigned char* p) const { XFree(p); }
};

void append(x11Property& p, const unsigned char* data, unsigned long n) {
  switch (p.format) {
    case 8:
      p.bytes.append(reinterpret_cast<const char*>(data), n);
      break;
    case 16: {
      const auto* items = reinterpret_cast<const short*>(data);
      p.values.insert(p.values.end(), items, items + n);
      break;
    }
    case 32: {
      const auto* items = reinterpret_cast<const long*>(data);
      p.values.insert(p.values.end(), items, items + n);
      break;
    }
  }
}

}  // namespace

std::optional<x11Property> readProperty(Display* d, ::Window w, Atom property, long maxUnits,
                                        Atom type, afterRead after) {
  x11Property p;
  for (long offset = 0; offset < maxUnits;) {
    Atom pieceType = None;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, offset, std::min(kPieceUnits, maxUnits - offset),
                           after == afterRead::Delete, type, &pieceType, &format, &n, &left,
                           &data) != Success) {
      return std::nullopt;
    }
    std::unique_ptr<unsigned char, xFree> owned(data);
    if (offset == 0) {
      p.type = pieceType;
      p.format = format;
      if (pieceType == None) {
        p.whole = true;
        return p;
      }
      // Another type: the server sends no items, only what the property is.
      if (type != AnyPropertyType && pieceType != type) return p;
    } else if (pieceType != p.type || format != p.format) {
      return p;
    }
    if (data != nullptr) append(p, data, n);
    if (left == 0) {
      p.whole = true;
      return p;
    }
    long units = long(n) * format / 32;
    if (units == 0) return p;
    offset += units;
  }
  return p;
}

}  // namespace toolkit::app::internal
