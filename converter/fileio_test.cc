#include "converter/fileio.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/testing.h"

namespace converter::internal {
namespace {

void fill(Buffer& b, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; i++) b.data()[i] = static_cast<uint8_t>(seed + i * 7);
}

bool holds(const Buffer& b, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; i++) {
    if (b.data()[i] != static_cast<uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

// Buffers come from the thread's spares: growing and shrinking keeps the
// bytes asked for, two live buffers never share memory, and a buffer given
// back serves the next one of its size.
TEST(BufferTest, KeepsWhatIsAskedAndReusesWhatIsGivenBack) {
  Buffer a(1000);
  fill(a, 1000, 3);
  a.Grow(5000, 1000);
  EXPECT_GE(a.size(), 5000u);
  EXPECT_TRUE(holds(a, 1000, 3));
  fill(a, 5000, 9);
  a.Resize(300, 300);
  EXPECT_EQ(a.size(), 300u);
  EXPECT_TRUE(holds(a, 300, 9));
  a.Grow(200, 0);
  EXPECT_EQ(a.size(), 300u) << "growing to less than the size changes nothing";

  Buffer b(300);
  EXPECT_NE(a.data(), b.data());
  const uint8_t* given = b.data();
  b = Buffer();
  Buffer c(300);
  EXPECT_EQ(c.data(), given);
  EXPECT_NE(c.data(), a.data());

  // Moving hands the memory over.
  Buffer big(64 << 20);
  const uint8_t* bigData = big.data();
  Buffer moved = std::move(big);
  EXPECT_EQ(moved.data(), bigData);
  EXPECT_EQ(big.size(), 0u);
}

TEST(CancelTest, ReadsFailOnceTheFileFlagIsSet) {
  base::testing::TempDir dir;
  std::ofstream(dir / "f") << "bytes";
  uint8_t buf[2];
  std::atomic<bool> outer = false, inner = true;
  auto file = File::OpenInput(dir / "f", &outer);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->ReadSome(buf, 1).ok());
  {
    auto other = File::OpenInput(dir / "f", &inner);
    ASSERT_TRUE(other.ok());
    auto got = other->ReadSome(buf, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), base::CancelledError());
  }
  EXPECT_TRUE(file->ReadSome(buf, 1).ok()) << "each file reads by its own flag";
  outer = true;
  EXPECT_FALSE(file->ReadSome(buf, 1).ok());
  auto plain = File::OpenInput(dir / "f");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(IsSet(nullptr));
  EXPECT_TRUE(plain->ReadSome(buf, 1).ok());
}

// Held pieces go out at the next Flush, Write or Finish, in order with the
// buffered writes, however many there are (more than one writev takes); a
// failed write sticks.
TEST(WriterTest, HeldPiecesGoOutInOrderAndFailuresStick) {
  base::testing::TempDir dir;
  auto file = File::Open(dir / "out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(file.ok());
  std::string want;
  {
    Writer w(*file, 16);
    std::vector<std::string> pieces;
    for (int i = 0; i < 3000; i++) pieces.push_back(std::to_string(i) + ",");
    auto bytes = [](const std::string& s) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    const std::string small = "copied;";
    ASSERT_TRUE(w.Write(bytes(small)).ok());
    want += small;
    for (size_t i = 0; i < pieces.size(); i++) {
      ASSERT_TRUE(w.WriteHeld(bytes(pieces[i])).ok());
      want += pieces[i];
      if (i == 1500) {
        ASSERT_TRUE(w.Write(bytes(small)).ok());
        want += small;
      }
    }
    ASSERT_TRUE(w.Flush().ok());
    pieces.clear();  // written out: the pieces may go
    ASSERT_TRUE(w.Write(bytes(small)).ok());
    want += small;
    ASSERT_TRUE(w.Finish().ok());
  }
  std::ifstream in(dir / "out", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), want);

  auto readOnly = File::Open(dir / "out", O_RDONLY);
  ASSERT_TRUE(readOnly.ok());
  Writer bad(*readOnly);
  const uint8_t byte = 1;
  ASSERT_TRUE(bad.WriteHeld({&byte, 1}).ok());
  base::Error err = bad.Flush();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(bad.WriteHeld({&byte, 1}).Message(), err.Message());
  EXPECT_EQ(bad.Finish().Message(), err.Message());
}

}  // namespace
}  // namespace converter::internal
