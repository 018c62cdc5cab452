#include "medialib/parameter_sets.h"

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <iterator>
#include <optional>

#include "base/startcode.h"
#include "medialib/rbsp.h"

namespace medialib {
namespace {

// H.265 NAL unit types (ITU-T H.265 Table 7-1).
constexpr int kVps = 32;
constexpr int kSps = 33;
constexpr int kPps = 34;

// The most short-term reference picture sets an SPS may hold (7.4.3.2.1).
constexpr uint64_t kMaxShortTermSets = 64;

// A unit's RBSP (7.3.1.1: emulation prevention bytes removed), read bit by
// bit the way FFmpeg's checked bit reader reads it: past the end every bit
// is zero, and an Exp-Golomb code of zeros reads as 2^32 - 1.
// Not BitReader (rbsp.h), which fails a read past the end: this one predicts FFmpeg.
class Bits {
 public:
  explicit Bits(std::vector<uint8_t> rbsp) : rbsp_(std::move(rbsp)) {}

  uint64_t Left() const { return at_ < size() ? size() - at_ : 0; }

  unsigned Bit() {
    unsigned b = at_ < size() ? (rbsp_[at_ / 8] >> (7 - at_ % 8)) & 1 : 0;
    at_++;
    return b;
  }
  uint64_t Read(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 1 | Bit();
    return v;
  }
  void Skip(uint64_t n) { at_ += n; }

  // ue(v) as FFmpeg's get_ue_golomb_long reads it: at most 31 leading
  // zeros, then that many bits and one more, less one, in 32 bits.
  uint32_t Ue() {
    int zeros = 0;
    while (zeros < 31 && peek(zeros) == 0) zeros++;
    Skip(static_cast<uint64_t>(zeros));
    return static_cast<uint32_t>(Read(zeros + 1) - 1);
  }

 private:
  uint64_t size() const { return uint64_t{rbsp_.size()} * 8; }
  unsigned peek(int ahead) const {
    const uint64_t at = at_ + static_cast<uint64_t>(ahead);
    return at < size() ? (rbsp_[at / 8] >> (7 - at % 8)) & 1 : 0;
  }

  std::vector<uint8_t> rbsp_;
  uint64_t at_ = 0;
};

// profile_tier_level(1, maxSubLayersMinus1) (7.3.3).
void skipProfileTierLevel(Bits& b, unsigned maxSubLayersMinus1) {
  b.Skip(96);  // the general profile, tier and level
  bool profile[8] = {};
  bool level[8] = {};
  for (unsigned i = 0; i < maxSubLayersMinus1; i++) {
    profile[i] = b.Bit() != 0;
    level[i] = b.Bit() != 0;
  }
  if (maxSubLayersMinus1 > 0) b.Skip(2 * (8 - maxSubLayersMinus1));
  for (unsigned i = 0; i < maxSubLayersMinus1; i++) {
    if (profile[i]) b.Skip(88);
    if (level[i]) b.Skip(8);
  }
}

// scaling_list_data() (7.3.4).
void skipScalingListData(Bits& b) {
  for (int size = 0; size < 4; size++) {
    for (int matrix = 0; matrix < (size == 3 ? 2 : 6); matrix++) {
      if (b.Bit() == 0) {
        b.Ue();
        continue;
      }
      const int coefficients = std::min(64, 1 << (4 + (size << 1)));
      if (size > 1) b.Ue();
      for (int k = 0; k < coefficients; k++) b.Ue();
    }
  }
}

// Whether FFmpeg's MP4 muxer, when it writes the sample description, reads
// on past the end of this SPS in its reference picture sets (the SPS's
// RBSP after its two-byte header). NOTE: its parser (libavformat's hevc.c,
// hvcc_parse_sps and parse_rps, as of libavformat 59) checks neither the
// counts of pictures of a set against the bits left nor the count a
// predicted set inherits, and past the end it reads every Exp-Golomb code
// as 2^32 - 1: a few hostile bytes hold the muxer for minutes, or for ever
// (an inherited count of 2^32 - 1 never ends its loop). The walk follows
// that parser's order up to its sets, where a loop longer than the bits
// left can only read past the end; it is linear in the unit's size.
bool muxerOverrunsSps(Bits& b) {
  b.Skip(4);  // sps_video_parameter_set_id
  const auto maxSubLayersMinus1 = static_cast<unsigned>(b.Read(3));
  b.Skip(1);  // sps_temporal_id_nesting_flag
  skipProfileTierLevel(b, maxSubLayersMinus1);
  b.Ue();  // sps_seq_parameter_set_id
  // The parser keeps chroma_format_idc in a byte: 259 counts as 3 there.
  if ((b.Ue() & 0xFF) == 3) b.Skip(1);  // chroma_format_idc, separate_colour_plane_flag
  b.Ue();                               // pic_width_in_luma_samples
  b.Ue();                               // pic_height_in_luma_samples
  if (b.Bit() != 0) {                   // conformance_window_flag
    for (int i = 0; i < 4; i++) b.Ue();
  }
  b.Ue();  // bit_depth_luma_minus8
  b.Ue();  // bit_depth_chroma_minus8
  b.Ue();  // log2_max_pic_order_cnt_lsb_minus4
  for (unsigned i = b.Bit() != 0 ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; i++) {
    for (int k = 0; k < 3; k++) b.Ue();  // the sub-layer's ordering info
  }
  for (int i = 0; i < 6; i++) b.Ue();  // block sizes and transform depths
  if (b.Bit() != 0 && b.Bit() != 0) skipScalingListData(b);
  b.Skip(2);           // amp_enabled_flag, sample_adaptive_offset_enabled_flag
  if (b.Bit() != 0) {  // pcm_enabled_flag
    b.Skip(8);
    b.Ue();
    b.Ue();
    b.Skip(1);
  }
  const uint32_t sets = b.Ue();
  if (sets > kMaxShortTermSets) return false;  // refused at once
  uint32_t deltaPocs[kMaxShortTermSets] = {};
  for (uint32_t i = 0; i < sets; i++) {
    if (i > 0 && b.Bit() != 0) {  // inter_ref_pic_set_prediction_flag
      b.Skip(1);                  // delta_rps_sign
      b.Ue();                     // abs_delta_rps_minus1
      // At least one bit for each of the inherited count's pictures, and
      // one more.
      if (uint64_t{deltaPocs[i - 1]} + 1 > b.Left()) return true;
      deltaPocs[i] = 0;
      for (uint64_t k = 0; k <= deltaPocs[i - 1]; k++) {
        const bool used = b.Bit() != 0;
        if (used || b.Bit() != 0) deltaPocs[i]++;
      }
      continue;
    }
    const uint32_t negative = b.Ue();
    const uint32_t positive = b.Ue();
    // Two bits at least for each picture.
    if ((uint64_t{negative} + positive) * 2 > b.Left()) return true;
    deltaPocs[i] = negative + positive;  // as the parser keeps it: modulo 2^32
    for (uint64_t k = 0; k < uint64_t{negative} + positive; k++) {
      b.Ue();
      b.Skip(1);
    }
  }
  // What follows has loops of a few dozen turns at most.
  return false;
}

// A unit found in the block: where its bytes lie (after its start code,
// without the zeros before the next) and the id it counts as (type and
// number); no id: kept whatever follows.
struct Unit {
  size_t begin;
  size_t end;
  std::optional<int> key;
  bool drop = false;
};

// The id of an SPS (7.3.2.2.1): after its profile, tier and level.
uint32_t spsId(Bits b) {
  b.Skip(4);
  const auto maxSubLayersMinus1 = static_cast<unsigned>(b.Read(3));
  b.Skip(1);
  skipProfileTierLevel(b, maxSubLayersMinus1);
  return b.Ue();
}

}  // namespace

std::vector<uint8_t> HevcSampleDescriptionSets(const std::vector<uint8_t>& sets) {
  // The units as the muxer splits them: at every three-byte start code
  // (one may lie inside what was gathered as one unit), each without the
  // zeros before the next.
  const uint8_t* const first = sets.data();
  const uint8_t* const end = first + sets.size();
  std::vector<Unit> units;
  for (const uint8_t* code = base::FindStartCode(first, end); code != end;) {
    const uint8_t* nal = code + 3;
    code = base::FindStartCode(nal, end);
    const uint8_t* stop = code;
    while (stop > nal && stop[-1] == 0) stop--;
    if (stop == nal) continue;
    Unit unit{static_cast<size_t>(nal - first), static_cast<size_t>(stop - first), std::nullopt};
    const size_t size = static_cast<size_t>(stop - nal);
    const int type = (nal[0] >> 1) & 0x3F;
    if (size > 2 && type >= kVps && type <= kPps) {
      std::vector<uint8_t> rbsp = Unescape({nal + 2, size - 2});
      if (type == kVps) {
        unit.key = type << 8 | rbsp[0] >> 4;
      } else {
        Bits bits(std::move(rbsp));
        if (type == kSps) {
          // Ids beyond the 4 bits allowed count as one: only a damaged SPS
          // has one, and the last such is kept at most.
          unit.key = type << 8 | static_cast<int>(std::min<uint32_t>(spsId(bits), 16));
          unit.drop = muxerOverrunsSps(bits);
        } else {
          unit.key = type << 8 | static_cast<int>(std::min<uint32_t>(bits.Ue(), 64));
        }
      }
    }
    units.push_back(unit);
  }
  // The last unit kept of each id: VPS ids 0 to 15, SPS 0 to 16, PPS 0 to 64.
  constexpr int kKeys = 3 << 8;
  std::vector<size_t> last(kKeys, SIZE_MAX);
  for (size_t i = 0; i < units.size(); i++) {
    if (units[i].key && !units[i].drop) last[static_cast<size_t>(*units[i].key - (kVps << 8))] = i;
  }
  for (int type : {kVps, kSps, kPps}) {
    const auto begin = last.begin() + ((type - kVps) << 8);
    if (std::all_of(begin, begin + 256, [](size_t i) { return i == SIZE_MAX; })) return {};
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i < units.size(); i++) {
    const Unit& u = units[i];
    if (u.drop || (u.key && last[static_cast<size_t>(*u.key - (kVps << 8))] != i)) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), sets.begin() + static_cast<ptrdiff_t>(u.begin),
               sets.begin() + static_cast<ptrdiff_t>(u.end));
  }
  return out;
}

}  // namespace medialib
