// The property reader against properties written on a private Xvfb.
#include <gtest/gtest.h>

// Xlib last: its macros clash with names in the headers above.
#include "toolkit/app/x11_property.h"
#include "toolkit/app/x11_testing.h"
#include <X11/Xatom.h>

namespace toolkit::app::internal {
namespace {

// Item i of a test property, as the format holds it.
long item(int format, size_t i) {
  // Bytes wrap at 251 and shorts at 30000, so a piece read at the wrong offset shows: a 4 MiB
  // piece is 4194304 bytes, which is no multiple of 251. Shorts stay within a short's range. Longs
  // are i * 3.
  switch (format) {
    case 8:
      return long(i % 251);
    case 16:
      return long(i % 30000);
    default:
      return long(i) * 3;
  }
}

// The reads check the property's type against this, so each format has its own type: 8 is STRING,
// 16 is INTEGER and any other is CARDINAL.
Atom typeOf(int format) {
  return format == 8 ? XA_STRING : format == 16 ? XA_INTEGER : XA_CARDINAL;
}

class PropertyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::SharedXServer().ok()) << "Xvfb did not start";
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    prop_ = XInternAtom(d_, "KM_PROPERTY_TEST", False);
  }
  void TearDown() override {
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  // Writes n items of the format (0: deletes the property).
  void write(int format, size_t n) {
    if (format == 0) {
      XDeleteProperty(d_, w_, prop_);
      return;
    }
    std::string bytes;
    std::vector<short> shorts;
    std::vector<long> longs;
    // data points into whichever local buffer the format fills, and that buffer outlives the
    // XChangeProperty call below.
    const unsigned char* data = nullptr;
    switch (format) {
      case 8:
        for (size_t i = 0; i < n; i++) bytes.push_back(char(item(8, i)));
        data = reinterpret_cast<const unsigned char*>(bytes.data());
        break;
      case 16:
        for (size_t i = 0; i < n; i++) shorts.push_back(short(item(16, i)));
        data = reinterpret_cast<const unsigned char*>(shorts.data());
        break;
      default:
        for (size_t i = 0; i < n; i++) longs.push_back(item(32, i));
        data = reinterpret_cast<const unsigned char*>(longs.data());
        break;
    }
    XChangeProperty(d_, w_, prop_, typeOf(format), format, PropModeReplace, data, int(n));
    // The server has the new property before the test reads it.
    XSync(d_, False);
  }

  // The length of the property in items, as the server holds it.
  unsigned long length() {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    // A read of zero units returns no items, and left holds the property's whole length in bytes.
    // Dividing by the bytes per item gives items: 5 items of format 32 leave 20, and 20 / 4 = 5.
    // Format 0 means there is no property.
    XGetWindowProperty(d_, w_, prop_, 0, 0, False, AnyPropertyType, &type, &format, &n, &left,
                       &data);
    if (data != nullptr) XFree(data);
    return format == 0 ? 0 : left / (unsigned(format) / 8);
  }

  Display* d_ = nullptr;
  ::Window w_ = 0;
  Atom prop_ = None;
};

// One request reads at most 4 MiB (0x100000 units): the long cases take
// several, and the limit may fall in a later one.
TEST_F(PropertyTest, ReadsUpToTheLimit) {
  // The same size as the reader's piece. 8 * kPiece + 3 bytes is 2 * kPiece + 1 units, read in
  // three pieces: kPiece, kPiece, then 1. A limit of 2 units is 8 bytes, and a limit of kPiece + 2
  // units ends in the second piece.
  constexpr size_t kPiece = 0x100000;
  struct Case {
    const char* name;
    int format;  // 0: no property
    size_t items;
    long maxUnits;
    Atom askType;
    size_t wantItems;
    bool wantWhole;
  } cases[] = {
      {"no property", 0, 0, kWholeProperty, AnyPropertyType, 0, true},
      {"bytes in one piece", 8, 10, kWholeProperty, AnyPropertyType, 10, true},
      {"bytes over three pieces", 8, 8 * kPiece + 3, kWholeProperty, AnyPropertyType,
       8 * kPiece + 3, true},
      {"longs over two pieces", 32, kPiece + 5, kWholeProperty, AnyPropertyType, kPiece + 5, true},
      {"shorts", 16, 7, kWholeProperty, AnyPropertyType, 7, true},
      {"bytes cut by the limit", 8, 10, 2, AnyPropertyType, 8, false},
      {"longs cut by the limit in the second piece", 32, kPiece + 5, kPiece + 2, AnyPropertyType,
       kPiece + 2, false},
      {"limit of exactly the length", 32, 5, 5, AnyPropertyType, 5, true},
      {"type asked for", 32, 5, kWholeProperty, XA_CARDINAL, 5, true},
      {"another type asked for", 8, 10, kWholeProperty, XA_ATOM, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.format, c.items);
    std::optional<x11Property> p = readProperty(d_, w_, prop_, c.maxUnits, c.askType);
    ASSERT_TRUE(p.has_value());
    // The type and format are reported even when another type was asked for and no item was read.
    EXPECT_EQ(p->type, c.format == 0 ? None : typeOf(c.format));
    EXPECT_EQ(p->format, c.format);
    EXPECT_EQ(p->whole, c.wantWhole);
    size_t got = c.format == 8 ? p->bytes.size() : p->values.size();
    ASSERT_EQ(got, c.wantItems);
    EXPECT_TRUE(c.format == 8 ? p->values.empty() : p->bytes.empty());
    size_t wrong = 0;
    for (size_t i = 0; i < got; i++) {
      // Bytes are widened through uint8_t, so 250 compares as 250 and not as a negative char.
      long v = c.format == 8 ? long(uint8_t(p->bytes[i])) : p->values[i];
      wrong += v != item(c.format, i);
    }
    EXPECT_EQ(wrong, 0u) << "items read changed";
    // Nothing asked for its deletion.
    EXPECT_EQ(length(), c.items);
  }
}

// The server deletes the property only with a whole read.
TEST_F(PropertyTest, DeleteTakesOnlyAWholeRead) {
  struct Case {
    const char* name;
    long maxUnits;
    Atom askType;
    bool wantGone;
  } cases[] = {
      {"whole, over two pieces", kWholeProperty, AnyPropertyType, true},
      {"cut by the limit", 0x100000, AnyPropertyType, false},
      {"another type asked for", kWholeProperty, XA_ATOM, false},
  };
  // 4 * 0x100000 + 1 bytes is 0x100000 + 1 units, so a whole read takes two pieces. A limit of
  // 0x100000 units leaves one byte unread, and the server deletes only when nothing is left after
  // the piece.
  const size_t n = 0x100000 * 4 + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(8, n);
    std::optional<x11Property> p =
        readProperty(d_, w_, prop_, c.maxUnits, c.askType, afterRead::Delete);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->whole, c.wantGone);
    // The deleted property reads as length 0; one that stays keeps all n bytes.
    EXPECT_EQ(length(), c.wantGone ? 0 : n);
  }
}

}  // namespace
}  // namespace toolkit::app::internal
