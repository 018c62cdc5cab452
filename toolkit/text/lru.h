// Least-recently-used maps of at most 1000 entries, the shaper's caches. A
// map can also be bounded by the total size its entries declare.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace toolkit::text {

template <class K, class V, class Hash = std::hash<K>>
class lru {
 public:
  static constexpr size_t kCapacity = 1000;

  // Bounds the sum of the sizes given to Put as well as the number of
  // entries. The most recent entry is kept even when it alone is larger.
  void SetMaxSize(size_t bytes) { maxSize_ = bytes; }

  // The value under key, made the most recent; null when absent. The
  // pointer is valid until the next Put.
  V* Get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->v;
  }

  // Stores v under key as the most recent entry. A key already present has
  // its entry replaced, so the map and the list never disagree. Past the
  // capacity (or the size bound) the oldest entries go.
  V& Put(const K& key, V v, size_t size = 0) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      size_ -= it->second->size;
      it->second->v = std::move(v);
      it->second->size = size;
      size_ += size;
      order_.splice(order_.begin(), order_, it->second);
    } else {
      order_.push_front({key, std::move(v), size});
      map_.emplace(key, order_.begin());
      size_ += size;
    }
    while (map_.size() > kCapacity || (size_ > maxSize_ && map_.size() > 1)) {
      size_ -= order_.back().size;
      map_.erase(order_.back().key);
      order_.pop_back();
    }
    return order_.front().v;
  }

  size_t Len() const { return map_.size(); }
  // The sum of the sizes of the entries held.
  size_t Size() const { return size_; }

 private:
  struct node {
    K key;
    V v;
    size_t size;
  };
  // Most recent first.
  std::list<node> order_;
  std::unordered_map<K, typename std::list<node>::iterator, Hash> map_;
  size_t size_ = 0;
  size_t maxSize_ = static_cast<size_t>(-1);
};

}  // namespace toolkit::text
