// A file-level unnamed namespace belongs to the file.
namespace {
int opened = 0;
}  // namespace
