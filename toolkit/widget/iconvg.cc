#include "toolkit/widget/iconvg.h"

#include <cmath>
#include <cstring>
#include <optional>

namespace toolkit::widget {

namespace {

constexpr uint8_t kMagic[4] = {0x89, 'I', 'V', 'G'};
constexpr uint32_t kMidViewBox = 0;
constexpr uint32_t kMidSuggestedPalette = 1;

// A cursor over the file. Numbers take 1, 2 or 4 bytes: the low bits of the
// first byte say which (x0: one byte, 01: two, 11: four, little-endian).
class reader {
 public:
  explicit reader(std::span<const uint8_t> d) : d_(d) {}

  size_t pos() const { return pos_; }
  bool empty() const { return pos_ >= d_.size(); }

  std::optional<uint8_t> byte() {
    if (pos_ >= d_.size()) return std::nullopt;
    return d_[pos_++];
  }

  // The raw value of a number and its byte length.
  std::optional<std::pair<uint32_t, int>> raw() {
    if (pos_ >= d_.size()) return std::nullopt;
    const uint8_t b0 = d_[pos_];
    const int n = (b0 & 1) == 0 ? 1 : (b0 & 2) == 0 ? 2 : 4;
    if (d_.size() - pos_ < size_t(n)) return std::nullopt;
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | d_[pos_ + i];
    pos_ += n;
    return std::pair{v, n};
  }

  std::optional<uint32_t> natural() {
    auto r = raw();
    if (!r) return std::nullopt;
    return r->second == 1 ? r->first >> 1 : r->first >> 2;
  }

  // One byte: whole numbers -64 to 63; two bytes: 1/64 steps from -128;
  // four bytes: a float32 with its low two bits cleared.
  std::optional<float> coordinate() {
    auto r = raw();
    if (!r) return std::nullopt;
    switch (r->second) {
      case 1:
        return float(int(r->first >> 1) - 64);
      case 2:
        return float(r->first >> 2) / 64.0f - 128.0f;
      default: {
        const uint32_t u = r->first & ~uint32_t(3);
        float f;
        std::memcpy(&f, &u, 4);
        return f;
      }
    }
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// The 1-byte colour encoding: a 5 × 5 × 5 cube of opaque colours, then three
// translucent greys and transparent black. Codes from 128 up refer to
// registers, which a palette may not do.
std::optional<image::RGBAColor> oneByteColor(uint8_t b) {
  if (b < 125) {
    auto level = [](int v) { return uint8_t(v == 4 ? 0xff : v * 0x40); };
    return image::RGBAColor{level(b / 25), level(b / 5 % 5), level(b % 5), 0xff};
  }
  switch (b) {
    case 125:
      return image::RGBAColor{0xc0, 0xc0, 0xc0, 0xc0};
    case 126:
      return image::RGBAColor{0x80, 0x80, 0x80, 0x80};
    case 127:
      return image::RGBAColor{0, 0, 0, 0};
    default:
      return std::nullopt;
  }
}

bool premultiplied(image::RGBAColor c) { return c.R <= c.A && c.G <= c.A && c.B <= c.A; }

base::Error decodePalette(reader& r, std::vector<image::RGBAColor>& out) {
  const base::Error bad("iconvg: invalid palette");
  auto head = r.byte();
  if (!head) return bad;
  const int n = (*head & 0x3f) + 1;
  const int enc = *head >> 6;
  out.clear();
  for (int i = 0; i < n; i++) {
    uint8_t b[4] = {};
    for (int j = 0; j <= enc; j++) {
      auto v = r.byte();
      if (!v) return bad;
      b[j] = *v;
    }
    std::optional<image::RGBAColor> c;
    switch (enc) {
      case 0:
        c = oneByteColor(b[0]);
        break;
      case 1:
        c = image::RGBAColor{uint8_t((b[0] >> 4) * 0x11), uint8_t((b[0] & 15) * 0x11),
                             uint8_t((b[1] >> 4) * 0x11), uint8_t((b[1] & 15) * 0x11)};
        break;
      case 2:
        c = image::RGBAColor{b[0], b[1], b[2], 0xff};
        break;
      default:
        c = image::RGBAColor{b[0], b[1], b[2], b[3]};
        break;
    }
    if (!c || !premultiplied(*c)) return bad;
    out.push_back(*c);
  }
  return {};
}

}  // namespace

base::Result<IconVGMetadata> DecodeIconVGMetadata(std::span<const uint8_t> data) {
  if (data.size() < 4 || std::memcmp(data.data(), kMagic, 4) != 0) {
    return base::Error("iconvg: invalid magic identifier");
  }
  const base::Error truncated("iconvg: truncated data");
  IconVGMetadata m;
  m.Palette.assign(64, image::RGBAColor{0, 0, 0, 0xff});
  reader r(data.subspan(4));
  auto count = r.natural();
  if (!count) return truncated;
  std::optional<uint32_t> lastMid;
  for (uint32_t i = 0; i < *count; i++) {
    auto length = r.natural();
    if (!length) return truncated;
    const size_t start = r.pos();
    if (data.size() - 4 - start < *length) return truncated;
    reader chunk(data.subspan(4 + start, *length));
    auto mid = chunk.natural();
    if (!mid) return base::Error("iconvg: invalid metadata chunk");
    if (lastMid && *mid <= *lastMid) return base::Error("iconvg: metadata chunks out of order");
    lastMid = mid;
    switch (*mid) {
      case kMidViewBox: {
        float v[4];
        for (float& f : v) {
          auto c = chunk.coordinate();
          if (!c) return base::Error("iconvg: invalid view box");
          f = *c;
        }
        for (float f : v) {
          if (!std::isfinite(f)) return base::Error("iconvg: invalid view box");
        }
        if (v[0] > v[2] || v[1] > v[3]) return base::Error("iconvg: invalid view box");
        m.ViewBoxMin = {v[0], v[1]};
        m.ViewBoxMax = {v[2], v[3]};
        break;
      }
      case kMidSuggestedPalette:
        if (base::Error err = decodePalette(chunk, m.Palette)) return err;
        break;
      default:
        // Chunks of other kinds carry nothing this reader needs.
        while (!chunk.empty()) (void)chunk.byte();
        break;
    }
    if (!chunk.empty()) return base::Error("iconvg: invalid metadata chunk");
    // Skip the chunk in the outer reader.
    for (uint32_t j = 0; j < *length; j++) (void)r.byte();
  }
  return m;
}

}  // namespace toolkit::widget
