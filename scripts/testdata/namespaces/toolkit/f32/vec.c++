// A suffix that CMake compiles as C++, in another package's namespace.
namespace toolkit::image {
int Width = 0;
}  // namespace toolkit::image
