// A module interface unit, in another package's namespace.
namespace toolkit::image {
inline int Height() { return 0; }
}  // namespace toolkit::image
