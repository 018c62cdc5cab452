// The call operators of several lambdas as one visitor, for std::visit:
//   std::visit(base::Overloaded{[](const A&) { ... }, [](const B&) { ... }}, v);
#pragma once

namespace base {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace base
