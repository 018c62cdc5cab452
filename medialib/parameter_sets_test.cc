#include "medialib/parameter_sets.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace medialib {
namespace {

// The parameter sets of testdata/video.h265, and the second SPS of
// testdata/bad-sps.h265, which ends right after its count of reference
// picture sets: read on, its first set counts 2^32 - 1 pictures.
constexpr const char* kVps = "40010c01ffff01600000030090000003000003003c928090";
constexpr const char* kSps =
    "42010101600000030090000003000003003ca00a080f16592a4932bc05a02000000300200000030321";
constexpr const char* kCutSps = "42010101600000030090000003000003003c90014101e2c47d49b2";
constexpr const char* kPps = "4401c172b46240";
// A PPS of the same id (0) whose last byte differs.
constexpr const char* kOtherPps = "4401c172b46280";

// The units, each after a 4-byte start code.
std::vector<uint8_t> block(const std::vector<const char*>& units) {
  std::vector<uint8_t> out;
  for (const char* hex : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    const std::string h(hex);
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
  }
  return out;
}

TEST(HevcSampleDescriptionSetsTest, KeepsTheLastOfEachIdAndNoSpsTheMuxerReadsPast) {
  const struct {
    const char* label;
    std::vector<const char*> in;
    std::vector<const char*> out;  // empty: none
  } cases[] = {
      {"one of each", {kVps, kSps, kPps}, {kVps, kSps, kPps}},
      {"a PPS sent again with other contents",
       {kVps, kSps, kPps, kOtherPps},
       {kVps, kSps, kOtherPps}},
      {"the same SPS twice, a VPS between", {kSps, kVps, kSps, kPps}, {kVps, kSps, kPps}},
      // Left out, it replaces nothing either.
      {"an SPS cut in its reference picture sets after a whole one",
       {kVps, kSps, kCutSps, kPps},
       {kVps, kSps, kPps}},
      {"only an SPS cut there", {kVps, kCutSps, kPps}, {}},
      {"no PPS", {kVps, kSps}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(HevcSampleDescriptionSets(block(c.in)),
              c.out.empty() ? std::vector<uint8_t>() : block(c.out));
  }
}

}  // namespace
}  // namespace medialib
