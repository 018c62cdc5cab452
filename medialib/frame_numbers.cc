#include "medialib/frame_numbers.h"

#include <cstdint>

#include "base/startcode.h"
#include "medialib/rbsp.h"

namespace medialib {
namespace {

// H.264 NAL unit types (ITU-T H.264 Table 7-1).
constexpr int kSlice = 1;
constexpr int kIdrSlice = 5;
constexpr int kSps = 7;
constexpr int kPps = 8;

// The RBSP bytes read for a slice header up to its frame number: a NAL
// header, three Exp-Golomb codes of at most 65 bits each and 18 more bits
// fit in them.
constexpr size_t kSliceHeadBytes = 32;

// A NAL unit of an access unit: where its bytes lie (after its start code
// or length, without the zeros before the next start code).
struct Nal {
  size_t begin;
  size_t size;
};

// Walks the NAL units of an access unit in order.
class Units {
 public:
  Units(std::span<const uint8_t> au, bool lengthPrefixed)
      : au_(au), lengthPrefixed_(lengthPrefixed) {
    if (!lengthPrefixed) code_ = base::FindStartCode(au.data(), au.data() + au.size());
  }

  // The next unit; false at the end, or at a length that runs past it
  // (Broken).
  bool Next(Nal* nal) {
    const uint8_t* const first = au_.data();
    const uint8_t* const end = first + au_.size();
    if (lengthPrefixed_) {
      while (at_ < au_.size()) {
        if (au_.size() - at_ < 4) break;
        const size_t size = size_t{au_[at_]} << 24 | size_t{au_[at_ + 1]} << 16 |
                            size_t{au_[at_ + 2]} << 8 | size_t{au_[at_ + 3]};
        if (size > au_.size() - at_ - 4) break;
        *nal = {at_ + 4, size};
        at_ += 4 + size;
        if (size > 0) return true;
      }
      broken_ = at_ < au_.size();
      return false;
    }
    while (code_ != end) {
      const uint8_t* begin = code_ + 3;
      code_ = base::FindStartCode(begin, end);
      const uint8_t* stop = code_;
      while (stop > begin && stop[-1] == 0) stop--;
      if (stop > begin) {
        *nal = {static_cast<size_t>(begin - first), static_cast<size_t>(stop - begin)};
        return true;
      }
    }
    return false;
  }
  bool Broken() const { return broken_; }

 private:
  std::span<const uint8_t> au_;
  bool lengthPrefixed_;
  size_t at_ = 0;
  const uint8_t* code_ = nullptr;
  bool broken_ = false;
};

// Skips scaling_list() of size coefficients (7.3.2.1.1.1).
void skipScalingList(BitReader& b, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !b.Failed(); j++) {
    if (next != 0) next = (last + b.Se() + 256) % 256;
    if (next != 0) last = next;
  }
}

// The profiles whose SPS carries the chroma format, bit depths and
// scaling matrices (7.3.2.1.1).
bool hasChromaFormat(uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

void FrameNumbers::readSequenceSet(std::span<const uint8_t> nal) {
  const std::vector<uint8_t> rbsp = Unescape(nal.subspan(1));
  BitReader b(rbsp);
  const uint32_t profile = b.Read(8);
  b.Read(16);  // constraint flags, level_idc
  const uint32_t id = b.Ue();
  if (b.Failed() || id >= sequences_.size()) return;
  sequences_[id] = Sequence{};  // until the whole set has been read
  Sequence s;
  if (hasChromaFormat(profile)) {
    const uint32_t chroma = b.Ue();
    if (chroma == 3) s.separateColourPlane = b.Read(1) != 0;
    b.Ue();                // bit_depth_luma_minus8
    b.Ue();                // bit_depth_chroma_minus8
    b.Read(1);             // qpprime_y_zero_transform_bypass_flag
    if (b.Read(1) != 0) {  // seq_scaling_matrix_present_flag
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && !b.Failed(); i++) {
        if (b.Read(1) != 0) skipScalingList(b, i < 6 ? 16 : 64);
      }
    }
  }
  const uint32_t frameNumBits = b.Ue() + 4;
  const uint32_t pocType = b.Ue();
  if (pocType == 0) {
    b.Ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    b.Read(1);  // delta_pic_order_always_zero_flag
    b.Se();     // offset_for_non_ref_pic
    b.Se();     // offset_for_top_to_bottom_field
    const uint32_t cycle = b.Ue();
    if (cycle > 255) return;
    for (uint32_t i = 0; i < cycle && !b.Failed(); i++) b.Se();
  }
  b.Ue();  // max_num_ref_frames
  const bool gapsAllowed = b.Read(1) != 0;
  b.Ue();  // pic_width_in_mbs_minus1
  b.Ue();  // pic_height_in_map_units_minus1
  const bool framesOnly = b.Read(1) != 0;
  if (b.Failed() || frameNumBits > 16 || pocType > 2) return;
  s.known = true;
  s.frameNumBits = static_cast<int>(frameNumBits);
  s.closable = pocType != 0 && !gapsAllowed && framesOnly;
  sequences_[id] = s;
}

void FrameNumbers::readPictureSet(std::span<const uint8_t> nal) {
  if (!picturesKnown_) {
    pictureSequence_.fill(-1);
    picturesKnown_ = true;
  }
  const std::vector<uint8_t> rbsp = Unescape(nal.subspan(1), kSliceHeadBytes);
  BitReader b(rbsp);
  const uint32_t id = b.Ue();
  const uint32_t sps = b.Ue();
  if (b.Failed() || id >= pictureSequence_.size()) return;
  pictureSequence_[id] = sps < sequences_.size() ? static_cast<int>(sps) : -1;
}

std::optional<FrameNumbers::SliceHead> FrameNumbers::readSliceHead(
    std::span<const uint8_t> nal, const Sequence** sequence) const {
  if (!picturesKnown_) return std::nullopt;
  const std::vector<uint8_t> rbsp = Unescape(nal.subspan(1), kSliceHeadBytes);
  BitReader b(rbsp);
  SliceHead h;
  h.firstMb = b.Ue();
  b.Ue();  // slice_type
  const uint32_t pps = b.Ue();
  if (b.Failed() || pps >= pictureSequence_.size() || pictureSequence_[pps] < 0) {
    return std::nullopt;
  }
  const Sequence& s = sequences_[static_cast<size_t>(pictureSequence_[pps])];
  if (!s.known) return std::nullopt;
  if (s.separateColourPlane) b.Read(2);  // colour_plane_id
  h.frameNumAt = b.Position();
  h.frameNum = b.Read(s.frameNumBits);
  if (b.Failed()) return std::nullopt;
  *sequence = &s;
  return h;
}

void FrameNumbers::number(const SliceHead& h, const Sequence& s, uint8_t header) {
  const int bits = s.frameNumBits;
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  if ((header & 0x1F) == kIdrSlice || !following_ || followedBits_ != bits) {
    // An IDR picture starts the numbers again (at 0); a stream that starts
    // without one is followed from its first picture.
    following_ = true;
    followedBits_ = bits;
    shift_ = 0;
    lastReference_ = h.frameNum;
    return;
  }
  uint32_t own = (h.frameNum - shift_) & mask;
  const uint32_t expected = (lastReference_ + 1) & mask;
  // A gap through 0: the numbers after the last reference picture wrap,
  // and the picture's own number is not 0.
  if (own != lastReference_ && own != expected && own >= 1 && own < lastReference_) {
    shift_ = (h.frameNum - expected) & mask;
    own = expected;
  }
  if ((header & 0x60) != 0) lastReference_ = own;  // nal_ref_idc: a reference picture
}

std::optional<std::vector<uint8_t>> FrameNumbers::Take(std::span<const uint8_t> au,
                                                       bool lengthPrefixed) {
  // Each picture's first slice (or the first of its slices that came)
  // decides its number; every slice of it is given that number.
  struct Change {
    size_t unit;
    size_t frameNumAt;
    int bits;
    uint32_t number;
  };
  std::vector<Change> changes;  // none for almost every unit: no allocation
  Units units(au, lengthPrefixed);
  size_t index = 0;
  for (Nal nal{}; units.Next(&nal); index++) {
    const std::span<const uint8_t> bytes = au.subspan(nal.begin, nal.size);
    const int type = bytes[0] & 0x1F;
    if (type == kSps) readSequenceSet(bytes);
    if (type == kPps) readPictureSet(bytes);
    if (type != kSlice && type != kIdrSlice) continue;
    const Sequence* s = nullptr;
    const std::optional<SliceHead> h = readSliceHead(bytes, &s);
    if (!h || !s->closable) {
      following_ = false;
      inPicture_ = false;
      continue;
    }
    if (!inPicture_ || h->firstMb == 0 || h->frameNum != pictureFrameNum_) {
      number(*h, *s, bytes[0]);
      inPicture_ = true;
      pictureFrameNum_ = h->frameNum;
    }
    const uint32_t renumbered = (h->frameNum - shift_) & ((uint32_t{1} << s->frameNumBits) - 1);
    if (renumbered != h->frameNum)
      changes.push_back({index, h->frameNumAt, s->frameNumBits, renumbered});
  }
  if (changes.empty() || units.Broken()) return std::nullopt;

  std::vector<uint8_t> out;
  out.reserve(au.size() + 16);
  Units all(au, lengthPrefixed);
  index = 0;
  auto change = changes.begin();
  for (Nal nal{}; all.Next(&nal); index++) {
    const std::span<const uint8_t> bytes = au.subspan(nal.begin, nal.size);
    const size_t lengthAt = out.size();
    out.insert(out.end(), {0, 0, 0, 1});
    if (change == changes.end() || change->unit != index) {
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      std::vector<uint8_t> rbsp = Unescape(bytes.subspan(1));
      for (int i = 0; i < change->bits; i++) {
        const size_t at = change->frameNumAt + static_cast<size_t>(i);
        const auto bit = static_cast<uint8_t>(1u << (7 - at % 8));
        if ((change->number >> (change->bits - 1 - i)) & 1) {
          rbsp[at / 8] |= bit;
        } else {
          rbsp[at / 8] &= static_cast<uint8_t>(~bit);
        }
      }
      out.push_back(bytes[0]);
      Escape(rbsp, &out);
      ++change;
    }
    if (lengthPrefixed) {
      const size_t size = out.size() - lengthAt - 4;
      for (int k = 0; k < 4; k++) {
        out[lengthAt + static_cast<size_t>(k)] = static_cast<uint8_t>(size >> (24 - 8 * k));
      }
    }
  }
  return out;
}

}  // namespace medialib
