// The frame numbers of an H.264 stream with lost pictures, closed up where
// FFmpeg's decoder would hide the pictures after the loss.
//
// A recorder that loses a picture (its packet never written) leaves a gap
// in the frame numbers of the pictures after it (ITU-T H.264 7.4.3,
// frame_num; with gaps_in_frame_num_allowed_flag 0 a gap is a loss).
// NOTE: where the gap runs through frame number 0 and the stream's picture
// order comes from its frame numbers (pic_order_cnt_type 1 or 2, as
// recorders code it without B-frames), FFmpeg's decoder (libavcodec's
// h264, as of 59) fills the gap without counting the wrap: the pictures
// after it come out with an order count a whole cycle of frame numbers too
// low, and it drops each as out of order up to the next wrap or IDR
// picture, up to MaxFrameNum - 2 pictures (0.56 s at 25 frames a second
// with 16 frame numbers) that players built on it never show. With the
// gap closed (the pictures after it numbered on from the one before, up
// to the next IDR picture) they are shown; each is decoded from the
// picture before the loss, which is what that decoder puts in the lost
// one's place, so a stream of one reference frame decodes to the same
// pixels. Gaps that do not run through 0, and every other stream, are
// left as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace medialib {

class FrameNumbers {
 public:
  // Takes the next access unit of the stream (its NAL units each after a
  // 3- or 4-byte start code or, when lengthPrefixed, a 4-byte big-endian
  // length) and returns it renumbered in the same form, or nothing when it
  // goes out as it is. Parameter sets are read from the access units as
  // they come; a unit that cannot be read is left as it is.
  std::optional<std::vector<uint8_t>> Take(std::span<const uint8_t> au, bool lengthPrefixed);

 private:
  // A slice header up to its frame number (ITU-T H.264 7.3.3).
  struct SliceHead {
    uint32_t firstMb = 0;   // first_mb_in_slice
    uint32_t frameNum = 0;  // frame_num
    size_t frameNumAt = 0;  // its first bit in the RBSP after the NAL header
  };
  // What a slice header needs of its sequence parameter set (7.3.2.1.1).
  struct Sequence {
    bool known = false;
    bool closable = false;  // picture order from frame numbers, no gaps allowed, frames only
    bool separateColourPlane = false;
    int frameNumBits = 0;  // log2_max_frame_num
  };
  void readSequenceSet(std::span<const uint8_t> nal);
  void readPictureSet(std::span<const uint8_t> nal);
  // A slice header up to its frame number, and its sequence parameter set
  // in *sequence; nothing when its sets are unknown.
  std::optional<SliceHead> readSliceHead(std::span<const uint8_t> nal,
                                         const Sequence** sequence) const;
  // Follows the numbers with the next picture (its first slice's header,
  // its NAL header byte): closes a gap through 0 before it.
  void number(const SliceHead& head, const Sequence& sequence, uint8_t header);

  std::array<Sequence, 32> sequences_{};
  std::array<int, 256> pictureSequence_{};  // sps of each pps; -1: none
  bool picturesKnown_ = false;

  // The numbering of the pictures since the last IDR picture: the number
  // of the last reference picture as written out, and how far the numbers
  // read lie ahead of those written (modulo MaxFrameNum).
  bool following_ = false;
  int followedBits_ = 0;
  uint32_t lastReference_ = 0;
  uint32_t shift_ = 0;
  // The picture whose slices are coming, by its frame number as read.
  bool inPicture_ = false;
  uint32_t pictureFrameNum_ = 0;
};

}  // namespace medialib
