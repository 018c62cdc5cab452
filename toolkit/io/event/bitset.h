// Bit operators for the enumerations of the input packages that are bit sets
// (modifiers, pointer kinds, buttons, window actions). An enumeration opts in
// by declaring `constexpr bool EnableBitOps(E) { return true; }` in its own
// namespace, where argument-dependent lookup finds it.
#pragma once

#include <concepts>
#include <type_traits>

namespace toolkit::io::event {

template <class E>
concept BitSet = std::is_enum_v<E> && requires(E e) {
  { EnableBitOps(e) } -> std::same_as<bool>;
};

template <BitSet E>
constexpr E operator|(E a, E b) {
  using U = std::underlying_type_t<E>;
  return E(U(a) | U(b));
}
template <BitSet E>
constexpr E operator&(E a, E b) {
  using U = std::underlying_type_t<E>;
  return E(U(a) & U(b));
}
template <BitSet E>
constexpr E operator~(E a) {
  using U = std::underlying_type_t<E>;
  return E(~U(a));
}
template <BitSet E>
constexpr E& operator|=(E& a, E b) {
  return a = a | b;
}
template <BitSet E>
constexpr E& operator&=(E& a, E b) {
  return a = a & b;
}
// True when every bit of b is set in a.
template <BitSet E>
constexpr bool Contain(E a, E b) {
  return (a & b) == b;
}

}  // namespace toolkit::io::event

// Brings the bit operators into a namespace so that argument-dependent lookup
// finds them for the namespace's own bit sets.
#define TOOLKIT_IO_BIT_OPS                 \
  using ::toolkit::io::event::operator|;  \
  using ::toolkit::io::event::operator&;  \
  using ::toolkit::io::event::operator~;  \
  using ::toolkit::io::event::operator|=; \
  using ::toolkit::io::event::operator&=; \
  using ::toolkit::io::event::Contain
