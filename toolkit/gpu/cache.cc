/*
 * Mark-and-sweep caches for the renderer. get and put mark an entry for the current frame; frame,
 * run at the end of each frame, drops what went unmarked and unmarks the rest. Path data lives in
 * a vector of slots that the index reaches by position plus one, and swept slots are reused
 * through a free list.
 */
#include "toolkit/gpu/cache.h"

#include <bit>
#include <cinttypes>
#include <cmath>

#include <xxhash.h>

#include "base/error.h"

namespace toolkit::gpu {

texture* textureCache::get(const textureCacheKey& key) {
  auto it = res_.find(key);
  if (it == res_.end()) return nullptr;
  it->second.used = true;
  return it->second.resource.get();
}

texture* textureCache::put(const textureCacheKey& key, std::unique_ptr<texture> r) {
  value& v = res_[key];
  // operator[] has just made a default, unused entry for a new key, so only a key already marked
  // this frame stops the process.
  if (v.used) {
    base::Fatalf("key exists, {%u %" PRIu64 "}", unsigned(key.filter), key.handle.ID);
  }
  v.used = true;
  v.resource = std::move(r);
  return v.resource.get();
}

void textureCache::frame() {
  for (auto it = res_.begin(); it != res_.end();) {
    if (it->second.used) {
      it->second.used = false;
      ++it;
    } else {
      if (it->second.resource) it->second.resource->release();
      it = res_.erase(it);
    }
  }
}

void textureCache::release() {
  for (auto& [k, v] : res_) {
    if (v.resource) v.resource->release();
  }
  res_.clear();
}

opKey opKey::SetTransform(const Affine2D& t) const {
  opKey k = *this;
  float ox, oy, whole;
  t.Elems(k.sx, k.hx, ox, k.hy, k.sy, oy);
  // std::modf keeps the sign: 3.5 gives 0.5, -6.5 gives -0.5, and -2 gives -0.
  k.ox = std::modf(ox, &whole);
  k.oy = std::modf(oy, &whole);
  return k;
}

opKey opKey::SetContent(std::span<const uint8_t> data) const {
  opKey k = *this;
  k.contentHash = XXH3_64bits(data.data(), data.size());
  k.contentLen = data.size();
  // Key is cleared so equal bytes from different operations make equal keys.
  k.Key = {};
  return k;
}

size_t opKeyHash::operator()(const opKey& k) const {
  // Equal floats must hash equal: 0 and -0 compare equal but differ in bits.
  auto bits = [](float f) -> uint64_t { return f == 0 ? 0 : std::bit_cast<uint32_t>(f); };
  uint64_t h = k.Key.Hash() ^ k.contentHash ^ (uint64_t(k.contentLen) << 1);
  for (float f : {k.strokeWidth, k.sx, k.hx, k.sy, k.hy, k.ox, k.oy}) {
    // An FNV-style step: each float's bits are XORed in, then multiplied by the 64-bit FNV prime.
    h = (h ^ bits(f)) * 0x100000001b3ull;
  }
  return size_t(h ^ uint64_t(k.outline));
}

const opCacheValue* opCache::get(const opKey& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  opCacheValue& v = cache_[size_t(it->second - 1)];
  v.keep = true;
  return &v;
}

void opCache::put(const opKey& key, frect bounds, pathData data) {
  // A new key is inserted with 0, meaning it has no slot yet.
  int& pos = index_[key];
  if (pos == 0) {
    if (!freelist_.empty()) {
      // The free list is built in ascending order, so the highest freed slot is reused first.
      pos = freelist_.back() + 1;
      freelist_.pop_back();
    } else {
      cache_.emplace_back();
      pos = int(cache_.size());
    }
  }
  opCacheValue& v = cache_[size_t(pos - 1)];
  v.data = std::move(data);
  v.bounds = bounds;
  v.key = key;
  v.keep = true;
}

void opCache::frame() {
  // The free list is rebuilt from scratch. A slot freed earlier and still unused is unkept, so it
  // is pushed again.
  freelist_.clear();
  for (size_t i = 0; i < cache_.size(); i++) {
    opCacheValue& v = cache_[i];
    bool kept = v.keep;
    v.keep = false;
    if (kept) continue;
    v.data.release();
    // A freed slot keeps its old key, which may since have been stored in
    // another slot: only an index entry that still points here goes.
    auto it = index_.find(v.key);
    if (it != index_.end() && it->second == int(i) + 1) index_.erase(it);
    freelist_.push_back(int(i));
  }
}

void opCache::release() {
  // Clearing every keep mark makes the sweep release all buffers before the containers are
  // emptied.
  for (opCacheValue& v : cache_) v.keep = false;
  frame();
  index_.clear();
  freelist_.clear();
  cache_.clear();
}

}  // namespace toolkit::gpu
