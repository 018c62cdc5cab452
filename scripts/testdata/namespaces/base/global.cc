// Code in no namespace beside what stands there by need: admitted are the
// program's entry point, what is declared extern "C", the replacements of
// the global allocation functions, specializations of std's templates and
// classes declared ahead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>

struct AVFrame;
extern "C" char** environ;
extern "C" {
int km_convert(const char* input);
}
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return data != nullptr && size > 0 ? 0 : 1;
}

namespace base {
struct Key {
  int v;
};
// A string that holds a brace and what looks like a comment, a raw one
// over lines, and a character literal after a prefix.
inline const char* Text() { return "} // {"; }
inline const char* Raw() {
  return R"x(
  } "; {
  )x";
}
inline char32_t Close() { return U'}'; }
inline int Thousands() { return 1'000; }
}  // namespace base

template <>
struct std::hash<base::Key> {
  size_t operator()(const base::Key& k) const { return k.v; }
};

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }

using namespace base;
static int calls = 0;

int main(int argc,
         char** argv) {
  calls++;
  return argc > 1 && argv[1] != nullptr ? Text()[0] : 0;
}
