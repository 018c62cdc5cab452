// Least-recently-used maps of at most 1000 entries, the shaper's caches.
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

  // The value under key, made the most recent; null when absent. The
  // pointer is valid until the next Put.
  V* Get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Stores v under key as the most recent entry. A key already present has
  // its entry replaced, so the map and the list never disagree. Past the
  // capacity the oldest entry goes.
  V& Put(const K& key, V v) { return Put(key, std::move(v), nullptr); }

  // As Put; the entry pushed out, if any, is moved into *evicted.
  V& Put(const K& key, V v, V* evicted) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second->second = std::move(v);
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    order_.emplace_front(key, std::move(v));
    map_.emplace(key, order_.begin());
    if (map_.size() > kCapacity) {
      map_.erase(order_.back().first);
      if (evicted != nullptr) *evicted = std::move(order_.back().second);
      order_.pop_back();
    }
    return order_.front().second;
  }

  size_t Len() const { return map_.size(); }

 private:
  // Most recent first.
  std::list<std::pair<K, V>> order_;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash> map_;
};

}  // namespace toolkit::text
