// Each file below is laid out against .clang-format.
namespace base {
int  Twice( int v ){return 2*v;}
}  // namespace base
