// Template definitions, included by a header, in a parent namespace.
namespace toolkit {
template <class T>
T Shaped(T v) { return v; }
}  // namespace toolkit
