#include "toolkit/gpu/pack.h"

#include <algorithm>
#include <cstdint>

namespace toolkit::gpu {

namespace {
// The free rectangle of a fresh page: larger than any page can grow.
constexpr int kUnbounded = 1000000;
}  // namespace

void packer::clear() {
  sizes.clear();
  spaces.clear();
}

void packer::newPage() {
  sizes.push_back({0, 0});
  spaces.clear();
  spaces.push_back({{0, 0}, {kUnbounded, kUnbounded}});
}

std::optional<placement> packer::tryAdd(image::Point s) {
  if (spaces.empty() || sizes.empty()) return std::nullopt;
  image::Point used = sizes.back();
  // The candidate that grows the page least; the first one met wins ties.
  int best = -1;
  image::Point bestSize;
  int64_t bestArea = 0;
  for (size_t i = 0; i < spaces.size(); i++) {
    const image::Rectangle& sp = spaces[i];
    if (s.X > sp.Dx() || s.Y > sp.Dy()) continue;
    image::Point grown{std::max(used.X, sp.Min.X + s.X), std::max(used.Y, sp.Min.Y + s.Y)};
    if (grown.X > maxDims.X || grown.Y > maxDims.Y) continue;
    int64_t area = int64_t(grown.X) * grown.Y;
    if (best == -1 || area < bestArea) {
      best = int(i);
      bestSize = grown;
      bestArea = area;
    }
  }
  if (best == -1) return std::nullopt;
  image::Rectangle sp = spaces[size_t(best)];
  spaces[size_t(best)] = spaces.back();
  spaces.pop_back();
  // What remains of the chosen space: the full-width strip below, then the
  // strip to the right only as tall as the placed rectangle.
  if (sp.Dy() > s.Y) spaces.push_back({{sp.Min.X, sp.Min.Y + s.Y}, sp.Max});
  if (sp.Dx() > s.X) spaces.push_back({{sp.Min.X + s.X, sp.Min.Y}, {sp.Max.X, sp.Min.Y + s.Y}});
  sizes.back() = bestSize;
  return placement{int(sizes.size()) - 1, sp.Min};
}

std::optional<placement> packer::add(image::Point s) {
  if (auto p = tryAdd(s)) return p;
  newPage();
  return tryAdd(s);
}

}  // namespace toolkit::gpu
