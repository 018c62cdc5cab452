/*
 * Tests both caches with fake driver objects whose destructors count into a shared released
 * counter, so each test can tell how many device objects a sweep or release dropped. The texture
 * tests cover keeping entries across frames and the fatal duplicate put. The path-cache tests
 * cover slot reuse order, a swept slot whose old key lives elsewhere, and what opKey equality
 * ignores.
 */
#include "toolkit/gpu/cache.h"

#include <gtest/gtest.h>

namespace toolkit::gpu {
namespace {

// Device objects that count their releases.
struct released {
  int n = 0;
};
class fakeBuffer final : public driver::Buffer {
 public:
  explicit fakeBuffer(released* r) : r_(r) {}
  // Counted on destruction, which happens when the owning unique_ptr is reset or destroyed;
  // Release itself counts nothing.
  ~fakeBuffer() override { r_->n++; }
  base::Error Download(std::span<uint8_t>) override { return {}; }
  void Release() override {}
  void Upload(std::span<const uint8_t>) override {}

 private:
  released* r_;
};
class fakeTexture final : public driver::Texture {
 public:
  explicit fakeTexture(released* r) : r_(r) {}
  ~fakeTexture() override { r_->n++; }
  base::Error ReadPixels(image::Rectangle, std::span<uint8_t>, int) override { return {}; }
  void Release() override {}
  void Upload(image::Point, image::Point, std::span<const uint8_t>, int) override {}

 private:
  released* r_;
};

pathData withBuffer(released* r) { return {4, std::make_unique<fakeBuffer>(r)}; }

// Keys that differ only in Key.pc are distinct.
opKey key(uint32_t pc) {
  opKey k;
  k.Key.pc = pc;
  return k;
}

TEST(TextureCacheTest, KeepsWhatEachFrameUsesAndReleasesTheRest) {
  released r;
  textureCache c;
  textureCacheKey linear{0, {7}}, nearest{1, {7}};
  auto put = [&](textureCacheKey k) {
    auto t = std::make_unique<texture>();
    t->tex = std::make_unique<fakeTexture>(&r);
    c.put(k, std::move(t));
  };
  put(linear);
  put(nearest);  // Same handle, other filter: another entry.
  // Both were marked by put, so the first sweep keeps both.
  c.frame();
  EXPECT_EQ(c.size(), 2u);
  // Frame 2 uses only the linear one.
  EXPECT_NE(c.get(linear), nullptr);
  c.frame();
  // Only nearest went unused in frame 2, so it alone is destroyed.
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(r.n, 1);
  EXPECT_EQ(c.get(nearest), nullptr);
  // Frame 3 uses nothing.
  c.frame();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(r.n, 2);
  put(linear);
  // release drops the entry even though this frame used it.
  c.release();
  EXPECT_EQ(r.n, 3);
}

TEST(TextureCacheTest, PutOfAKeyUsedThisFrameStops) {
  textureCache c;
  c.put({0, {3}}, std::make_unique<texture>());
  // The message names filter 0 and handle ID 3; the braces are escaped for the regex.
  EXPECT_EXIT(c.put({0, {3}}, std::make_unique<texture>()), ::testing::ExitedWithCode(2),
              "key exists, \\{0 3\\}");
}

TEST(OpCacheTest, SweepFreesUnkeptSlotsForReuseHighestFirst) {
  released r;
  opCache c;
  c.put(key(1), {}, withBuffer(&r));
  c.put(key(2), {}, withBuffer(&r));
  c.put(key(3), {}, withBuffer(&r));
  c.frame();
  ASSERT_NE(c.get(key(2)), nullptr);
  c.frame();  // Slots 0 and 2 were not kept.
  EXPECT_EQ(r.n, 2);
  // Freed in ascending order, with their buffers destroyed.
  EXPECT_EQ(c.freelist(), (std::vector<int>{0, 2}));
  EXPECT_EQ(c.get(key(1)), nullptr);
  // Key 4 takes slot 2, the last freed, so no slot is added.
  c.put(key(4), {{1, 2}, {3, 4}}, withBuffer(&r));
  EXPECT_EQ(c.slots(), 3u);
  EXPECT_EQ(c.freelist(), (std::vector<int>{0}));
  const opCacheValue* v = c.get(key(4));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->key, key(4));
  EXPECT_EQ(v->bounds, (frect{{1, 2}, {3, 4}}));
  c.release();
  // This destroys the buffers left in slots 1 and 2.
  EXPECT_EQ(r.n, 4);
  EXPECT_EQ(c.slots(), 0u);
}

TEST(OpCacheTest, SweepOfAStaleFreeSlotKeepsTheKeyStoredElsewhere) {
  released r;
  opCache c;
  c.put(key(1), {}, withBuffer(&r));  // Slot 0.
  c.put(key(2), {}, withBuffer(&r));  // Slot 1.
  c.frame();
  c.frame();                          // Both freed; slot 0 still names key 1.
  c.put(key(1), {}, withBuffer(&r));  // Into slot 1, the last freed.
  c.frame();                          // Slot 0 is swept again, holding key 1 as its old key.
  const opCacheValue* v = c.get(key(1));
  ASSERT_NE(v, nullptr);
  // The sweep of slot 0 found the index holding key 1 at slot 1, not 0, so the entry and its
  // buffer stay.
  EXPECT_TRUE(v->data.data);
  EXPECT_EQ(c.live(), 1u);
}

TEST(OpCacheTest, KeysKeepTheTransformButWholePixelsOfTheTranslation) {
  opKey k = key(9);
  const opKey a = k.SetTransform(Affine2D().Offset({3.5f, 1}));
  EXPECT_EQ(a.sx, 1);
  // 3.5 keeps its half pixel; y is whole, leaving 0.
  EXPECT_EQ(a.ox, 0.5f);
  struct {
    Affine2D t;
    bool same;
    // clang-format off
  } cases[] = {
      {Affine2D().Offset({7.5f, -2}), true},     // Whole pixels away (y: -0 and 0).
      {Affine2D().Offset({3.25f, 1}), false},    // Another fraction of a pixel.
      {Affine2D().Offset({3.5f, 1.5f}), false},
      {Affine2D().Offset({-6.5f, 1}), false},    // -0.5: built half a pixel the other way.
      {Affine2D().Scale({}, {2, 2}).Offset({3.5f, 1}), false},
  };
  // clang-format on
  for (const auto& c : cases) {
    opKey b = k.SetTransform(c.t);
    EXPECT_EQ(a == b, c.same) << b.ox << " " << b.oy << " " << b.sx;
    if (c.same) {
      // Equal keys must hash equal, including oy -0 from -2 against 0.
      EXPECT_EQ(opKeyHash()(a), opKeyHash()(b));
    }
  }
}

TEST(OpCacheTest, PathsWithSegmentsAreKnownByTheirBytes) {
  // 72 bytes of 7; other differs at byte 40, and the prefix differs by length.
  const std::vector<uint8_t> square(72, 7);
  std::vector<uint8_t> other = square;
  other[40] = 8;
  // From two lists: the operation's identity no longer counts.
  const opKey a = key(1).SetContent(square);
  struct {
    std::span<const uint8_t> data;
    int op;
    bool same;
  } cases[] = {
      {square, 2, true},
      {other, 1, false},
      {std::span<const uint8_t>(square).first(36), 1, false},
  };
  for (const auto& c : cases) {
    // key(2) differs from key(1) only in Key, which SetContent clears.
    opKey b = key(c.op).SetContent(c.data);
    EXPECT_EQ(a == b, c.same) << c.data.size();
    if (c.same) {
      EXPECT_EQ(opKeyHash()(a), opKeyHash()(b));
    }
  }
}

}  // namespace
}  // namespace toolkit::gpu
