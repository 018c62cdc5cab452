// The renderer's caches, kept across frames: image textures keyed by image
// handle and filter, and clip-path vertex buffers keyed by the path's
// operation identity and the linear part of its transform. Both mark what a
// frame uses and release, in their end-of-frame sweep, what it did not use.
// Single thread; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "toolkit/gpu/path.h"
#include "toolkit/internal/ops/ops.h"

namespace toolkit::gpu {

namespace ops = toolkit::internal::ops;

// An image's texture; absent until the first paint that needs it.
struct texture {
  std::unique_ptr<driver::Texture> tex;
  void release() { tex.reset(); }
};

struct textureCacheKey {
  uint8_t filter = 0;
  ops::ImageHandle handle;
  friend bool operator==(const textureCacheKey&, const textureCacheKey&) = default;
};

class textureCache {
 public:
  // The entry for key, marked used by this frame; nullptr when absent. The
  // pointer stays valid until the entry is swept or the cache released.
  texture* get(const textureCacheKey& key);
  // Stores r under key, marked used. A key already used by this frame stops
  // the process with "key exists, {filter handle}".
  texture* put(const textureCacheKey& key, std::unique_ptr<texture> r);
  // End of frame: keeps and unmarks what was used, releases the rest.
  void frame();
  void release();
  size_t size() const { return res_.size(); }

 private:
  struct keyHash {
    size_t operator()(const textureCacheKey& k) const {
      return std::hash<uint64_t>()(k.handle.ID * 31 + k.filter);
    }
  };
  struct value {
    bool used = false;
    std::unique_ptr<texture> resource;
  };
  std::unordered_map<textureCacheKey, value, keyHash> res_;
};

// The path key: whether the clip is an outline, its stroke width, its
// transform without the whole pixels of its translation (true matrix entries,
// and the fraction of a pixel that the vertices are built with) and what the
// path is. A path moved by whole pixels keeps its key; the stencil pass adds
// the whole-pixel offset.
//
// A path with segment data is named by its content: the hash and length of
// its segment bytes, Key left empty. A path recorded again in every frame
// (a row's rounded rectangle in a list that is laid out each frame) thus
// keeps its buffer across frames, as a path replayed from a cached list
// does. The rectangles the renderer makes for transformed paints are named
// by the operation's Key instead.
struct opKey {
  bool outline = false;
  float strokeWidth = 0;
  float sx = 0, hx = 0, sy = 0, hy = 0;
  float ox = 0, oy = 0;  // The translation's fractional part, as std::modf gives it.
  uint64_t contentHash = 0;
  size_t contentLen = 0;
  ops::Key Key;

  // A copy named by the segment bytes data.
  opKey SetContent(std::span<const uint8_t> data) const;

  // A copy whose transform entries are those of t.
  opKey SetTransform(const Affine2D& t) const;
  friend bool operator==(const opKey&, const opKey&) = default;
};
struct opKeyHash {
  size_t operator()(const opKey& k) const;
};

struct opCacheValue {
  pathData data;  // The buffer is absent until the path is built.
  frect bounds;   // In transformed coordinates, before the integer offset.
  opKey key;
  bool keep = false;
};

// Slots of path data reused through a free list. A key found in the index
// always maps to a slot holding that key.
class opCache {
 public:
  // The slot of key, marked kept; nullptr when absent. Valid until the next
  // put, frame or release.
  const opCacheValue* get(const opKey& key);
  // Stores bounds and data under key, marked kept: in the key's slot when it
  // has one, else in the last freed slot, else in a new slot.
  void put(const opKey& key, frect bounds, pathData data);
  // End of frame: slots not kept lose their buffer and key and become free.
  void frame();
  void release();

  size_t slots() const { return cache_.size(); }
  size_t live() const { return index_.size(); }
  const std::vector<int>& freelist() const { return freelist_; }

 private:
  std::unordered_map<opKey, int, opKeyHash> index_;  // Slot position + 1.
  std::vector<int> freelist_;
  std::vector<opCacheValue> cache_;
};

}  // namespace toolkit::gpu
