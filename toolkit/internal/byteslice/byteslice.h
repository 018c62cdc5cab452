// Byte views of sequences of plain values, for GPU uploads and for reading
// and writing path data. A view aliases the sequence's memory: it is valid as
// long as the sequence is neither freed nor resized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <type_traits>

namespace toolkit::internal::byteslice {

// The bytes of a contiguous sequence (vector, array, span): same memory,
// size = element count times element size. Const elements give const bytes.
template <class C>
auto Slice(C&& c) {
  using E = std::remove_reference_t<decltype(*std::data(c))>;
  static_assert(std::is_trivially_copyable_v<E>, "Slice needs plain values");
  if constexpr (std::is_const_v<E>) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(std::data(c)),
                                    std::size(c) * sizeof(E));
  } else {
    return std::span<uint8_t>(reinterpret_cast<uint8_t*>(std::data(c)), std::size(c) * sizeof(E));
  }
}

inline std::span<const uint8_t> Uint32(std::span<const uint32_t> s) { return Slice(s); }
inline std::span<uint8_t> Uint32(std::span<uint32_t> s) { return Slice(s); }

}  // namespace toolkit::internal::byteslice
