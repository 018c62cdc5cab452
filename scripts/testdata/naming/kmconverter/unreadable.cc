// A source clang-tidy cannot read: the check must say so, not skip it.
namespace kmconverter {

int Unreadable() { return undeclaredCount; }

}  // namespace kmconverter
