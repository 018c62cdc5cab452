// Laid out as .clang-format says: not reported.
namespace base {
int Twice(int v) { return 2 * v; }
}  // namespace base
