// The identity of an input handler.
#pragma once

#include <cstddef>
#include <functional>
#include <typeinfo>

namespace toolkit::io::event {

// Tag names one handler. It is built from the address of the handler's state
// record, and two tags are the same handler only when both the address and the
// pointee's type are equal: a widget and its first member share an address but
// are two handlers. The zero value (or a tag made from a null pointer) is the
// absent tag and names no handler.
class Tag {
 public:
  constexpr Tag() = default;
  constexpr Tag(std::nullptr_t) {}  // NOLINT: implicit, so that nullptr reads as "no tag"
  template <class T>
  Tag(const T* p)  // NOLINT: implicit, so that `.Target = this` reads naturally
      : type_(p ? &typeid(T) : nullptr), addr_(p) {}

  bool IsNil() const { return addr_ == nullptr; }
  explicit operator bool() const { return addr_ != nullptr; }
  const void* Address() const { return addr_; }

  friend bool operator==(const Tag& a, const Tag& b) {
    if (a.addr_ != b.addr_) return false;
    if (a.type_ == b.type_) return true;
    return a.type_ && b.type_ && *a.type_ == *b.type_;
  }

  // The address alone: equal tags share it, and the type only tells apart
  // the rare tags at one address, which equality does. (A type's hash_code
  // hashes its name on every call, the bulk of a lookup's cost.)
  std::size_t Hash() const { return std::hash<const void*>{}(addr_); }

 private:
  const std::type_info* type_ = nullptr;
  const void* addr_ = nullptr;
};

}  // namespace toolkit::io::event

template <>
struct std::hash<toolkit::io::event::Tag> {
  std::size_t operator()(const toolkit::io::event::Tag& t) const { return t.Hash(); }
};
