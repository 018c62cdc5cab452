// Code in no namespace, in a header: refused, each statement once.
#pragma once

#include <cstddef>

#define KM_TWICE(v) \
  (2 * (v))

inline int Twice(int v) { return KM_TWICE(v); }
template <class T>
struct Holder {
  T value;
};
using Size = std::size_t;
