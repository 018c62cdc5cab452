// Bit operators for enumerations that are sets of bit flags. An enumeration
// opts in by declaring `constexpr bool EnableBitOps(E) { return true; }` in
// its own namespace, where argument-dependent lookup finds it; that namespace
// then says BASE_BIT_OPS so that lookup finds the operators too.
#pragma once

#include <concepts>
#include <type_traits>

namespace base {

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

}  // namespace base

#define BASE_BIT_OPS        \
  using ::base::operator|;  \
  using ::base::operator&;  \
  using ::base::operator~;  \
  using ::base::operator|=; \
  using ::base::operator&=; \
  using ::base::Contain
