#include "converter/record_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace converter::internal {
namespace {

using Log = RecordLog<3>;

std::vector<Log::Record> readAll(Log::Reader reader) {
  std::vector<Log::Record> out;
  for (Log::Record r; reader.Next(r);) out.push_back(r);
  return out;
}

// Every record comes back as it was added, in order, repeats and extremes
// included, whether read once, read again or consumed.
TEST(RecordLogTest, GivesBackWhatWasAdded) {
  std::vector<Log::Record> lots;
  for (int64_t i = 0; i < 200'000; i++) {
    // Runs of repeats among records that differ, and numbers of every size.
    lots.push_back(
        {i % 5, (i / 7) % 3 == 0 ? 0 : (i * 2654435761) ^ (i << 40), i % 11 == 0 ? -i : 0});
  }
  struct Case {
    const char* label;
    std::vector<Log::Record> records;
  } cases[] = {
      {"none", {}},
      {"one zero", {{0, 0, 0}}},
      {"repeats", {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {0, 0, 0}, {0, 0, 0}, {1, 2, 3}}},
      {"extremes", {{INT64_MIN, INT64_MAX, -1}, {INT64_MAX, INT64_MIN, 1}, {INT64_MIN, 0, 0}}},
      {"blocks of many", lots},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Log log;
    for (const Log::Record& r : c.records) log.Add(r);
    EXPECT_EQ(log.count(), static_cast<int64_t>(c.records.size()));
    EXPECT_EQ(readAll(log.Read()), c.records);
    EXPECT_EQ(readAll(log.Read()), c.records) << "reading leaves the log as it is";
    EXPECT_EQ(readAll(log.Consume()), c.records);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.bytes(), 0u);
  }
}

// A steady run costs nothing per record; a consuming reader gives the
// blocks back as it goes.
TEST(RecordLogTest, RepeatsTakeNoRoomAndConsumingGivesBlocksBack) {
  Log steady;
  for (int i = 0; i < 1'000'000; i++) steady.Add({1, 0, 0});
  EXPECT_LE(steady.bytes(), size_t{64 << 10});

  Log varied;
  for (int64_t i = 0; i < 1'000'000; i++) varied.Add({i % 3, i % 1000, 0});
  const size_t full = varied.bytes();
  EXPECT_LE(full, size_t{5'000'000}) << "a few bytes a record";
  auto reader = varied.Consume();
  Log::Record r;
  for (int i = 0; i < 900'000; i++) ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(r, (Log::Record{899'999 % 3, 899'999 % 1000, 0}));
  EXPECT_GT(full, size_t{8 * (64 << 10)});
  EXPECT_LE(varied.bytes(), full / 5) << "the blocks behind the reader are given back";
  while (reader.Next(r)) {
  }
  EXPECT_EQ(varied.bytes(), 0u);
}

// A consuming reader dropped part way leaves an empty log that can be
// read and added to again.
TEST(RecordLogTest, ConsumingReaderDroppedPartWayEmptiesTheLog) {
  Log log;
  for (int64_t i = 0; i < 200'000; i++) log.Add({i, i % 7, 0});
  {
    [[maybe_unused]] auto reader = log.Consume();
    Log::Record r;
    for (int i = 0; i < 150'000; i++) ASSERT_TRUE(reader.Next(r));
  }
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(log.bytes(), 0u);
  EXPECT_EQ(readAll(log.Read()), std::vector<Log::Record>{});
  log.Add({1, 2, 3});
  EXPECT_EQ(readAll(log.Read()), (std::vector<Log::Record>{{1, 2, 3}}));
}

// A copy of a consuming reader reads on from where it was taken, when the
// one it was taken from is read no more.
TEST(RecordLogTest, ACopyOfAConsumingReaderReadsOn) {
  Log log;
  for (int64_t i = 0; i < 200'000; i++) log.Add({i, 0, 0});
  Log::Reader copy;
  Log::Record r;
  {
    auto first = log.Consume();
    for (int i = 0; i < 100'000; i++) ASSERT_TRUE(first.Next(r));
    copy = first;
  }
  std::vector<Log::Record> rest;
  while (copy.Next(r)) rest.push_back(r);
  ASSERT_EQ(rest.size(), 100'000u);
  EXPECT_EQ(rest.front(), (Log::Record{100'000, 0, 0}));
  EXPECT_EQ(rest.back(), (Log::Record{199'999, 0, 0}));
  EXPECT_TRUE(log.empty());
}

// What would read freed memory later ends the process at once, saying so.
TEST(RecordLogDeathTest, MisuseEndsTheProcess) {
  auto filled = [] {
    Log log;
    for (int64_t i = 0; i < 100'000; i++) log.Add({i, 0, 0});
    return log;
  };
  struct Case {
    const char* label;
    void (*misuse)(Log&);
    const char* message;
  } cases[] = {
      {"read while consumed",
       [](Log& log) {
         [[maybe_unused]] auto consumer = log.Consume();
         [[maybe_unused]] auto reader = log.Read();
       },
       "RecordLog: read while a consuming reader of it lives"},
      {"added to while consumed",
       [](Log& log) {
         [[maybe_unused]] auto consumer = log.Consume();
         log.Add({1, 2, 3});
       },
       "RecordLog: added to while a consuming reader of it lives"},
      {"consumed while read",
       [](Log& log) {
         [[maybe_unused]] auto reader = log.Read();
         [[maybe_unused]] auto consumer = log.Consume();
       },
       "RecordLog: consumed while another reader of it has more to read"},
      {"moved while read",
       [](Log& log) {
         [[maybe_unused]] auto reader = log.Read();
         [[maybe_unused]] Log moved = std::move(log);
       },
       "RecordLog: moved while a reader of it has more to read"},
      {"moved over while read",
       [](Log& log) {
         [[maybe_unused]] auto reader = log.Read();
         log = Log();
       },
       "RecordLog: moved over while a reader of it has more to read"},
      {"destroyed while read",
       [](Log& log) {
         auto* heap = new Log(std::move(log));
         [[maybe_unused]] auto reader = heap->Read();
         delete heap;
       },
       "RecordLog: destroyed while a reader of it has more to read"},
      {"two copies of a consumer",
       [](Log& log) {
         auto a = log.Consume();
         [[maybe_unused]] auto b = a;
         Log::Record r;
         while (a.Next(r)) {
         }
       },
       "RecordLog: a copy of a consuming reader is read from beside another"},
      // In a log of one block no block is given back on the way, but the
      // end of the reading leaves none.
      {"a copy read after another read on",
       [](Log&) {
         Log small;
         for (int64_t i = 0; i < 10; i++) small.Add({i, 0, 0});
         auto a = small.Consume();
         auto b = a;
         Log::Record r;
         while (a.Next(r)) {
         }
         [[maybe_unused]] bool more = b.Next(r);
       },
       "RecordLog: a copy of a consuming reader is read from after another read on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT(
        {
          Log log = filled();
          c.misuse(log);
        },
        testing::ExitedWithCode(2), c.message);
  }
  // Readers that have read everything hold nothing.
  Log log = filled();
  [[maybe_unused]] auto reader = log.Read();
  Log::Record r;
  while (reader.Next(r)) {
  }
  [[maybe_unused]] Log moved = std::move(log);
  EXPECT_EQ(moved.count(), 100'000);
  EXPECT_TRUE(log.empty()) << "a log moved from is empty";
}

}  // namespace
}  // namespace converter::internal
