// A folder outside the packages: its namespace is its own, tools.
namespace kmconverter {
int Run() { return 0; }
}  // namespace kmconverter
