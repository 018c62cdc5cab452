#include "medialib/annexb.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/startcode.h"
#include "medialib/mapped_buffer.h"
#include "medialib/ranged_file.h"
#include "medialib/rbsp.h"

namespace medialib {
namespace {

// The smallest packet buffer: a frame of a typical recorder stream fits.
constexpr size_t kMinPoolBuffer = 256 << 10;

// The most read at a time: what was read is scanned while it is still in
// the processor's cache.
constexpr size_t kReadSize = 512 << 10;

// Ranges whose gap (the bytes between one range's end and the next's start)
// is at most this are read with one system call, the gap into a buffer of
// this size that nothing reads; a longer gap ends the read. The headers
// between a recording's frames are a few dozen bytes, its audio chunks a
// few hundred.
constexpr int64_t kMaxReadGap = 64 << 10;

// The most pieces of one preadv(2) (IOV_MAX on Linux).
constexpr size_t kMaxReadPieces = 1024;

// The most zero bytes in a row inside a NAL unit (ITU-T H.264 7.4.1,
// H.265 7.4.2: emulation prevention).
constexpr size_t kMaxZerosInUnit = 2;

// The length of the start codes, and of the lengths, that Next writes
// before each NAL unit.
constexpr size_t kPrefix = 4;

// The memory behind a pool of buffers of one size: slots carved from
// mappings, a few to each, never given back before the pool itself goes
// (the pool keeps every buffer it made for reuse anyway). A slot's pages
// are faulted in only when it is first used.
struct SlotMemory {
  // Slots stay aligned as av_malloc aligns.
  static constexpr size_t kAlign = 64;
  // Slots a mapping holds at least, and its smallest size.
  static constexpr size_t kSlotsPerChunk = 4;
  static constexpr size_t kMinChunk = 2 << 20;

  size_t slot = 0;
  size_t chunkSlots = 0;
  std::vector<MappedBuffer> chunks;
  size_t used = 0;  // slots handed out from chunks.back()

  explicit SlotMemory(size_t size) {
    slot = (size + kAlign - 1) / kAlign * kAlign;
    chunkSlots = std::max(kSlotsPerChunk, kMinChunk / slot);
  }

  // Called by the pool, under its lock, when it has no buffer to reuse;
  // null when memory has run out (nothing may be thrown through FFmpeg).
  static AVBufferRef* alloc(void* opaque, size_t size) noexcept {
    auto* self = static_cast<SlotMemory*>(opaque);
    if (self->chunks.empty() || self->used == self->chunkSlots) {
      try {
        self->chunks.emplace_back(self->slot * self->chunkSlots);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      self->used = 0;
    }
    uint8_t* data = self->chunks.back().data() + self->used++ * self->slot;
    return av_buffer_create(
        data, size, [](void*, uint8_t*) {}, nullptr, 0);
  }
  static void free(void* opaque) { delete static_cast<SlotMemory*>(opaque); }
};

// A pool of buffers of size bytes, not cleared.
AVBufferPool* newPool(size_t size) {
  auto memory = std::make_unique<SlotMemory>(size);
  AVBufferPool* pool =
      av_buffer_pool_init2(size, memory.get(), &SlotMemory::alloc, &SlotMemory::free);
  if (!pool) OutOfMemory();
  memory.release();  // the pool's now
  return pool;
}

}  // namespace

AnnexBReader::~AnnexBReader() {
  // Buffers still held by packets return to their pools and are freed with
  // them.
  av_buffer_unref(&buf_);
  av_buffer_pool_uninit(&buffers_);
  av_buffer_pool_uninit(&pool_);
}

base::Error AnnexBReader::Open(const char* path, bool hevc, bool lengthPrefixed, VideoRanges ranges,
                               int fd) {
  hevc_ = hevc;
  lengthPrefixed_ = lengthPrefixed;
  struct stat st;
  auto opened = OpenVideoFile(path, fd, &st);
  if (!opened.ok()) return opened.error();
  fd_ = std::move(*opened);
  path_ = path;
  pos_ = 0;
  if (!ranges.empty()) {
    ranges_ = ranges;
    cursor_ = std::make_unique<VideoRanges::Cursor>(ranges_);
    if (base::Error err = CheckVideoRanges(path, st.st_size, ranges_)) return err;
    gap_ = std::make_unique<uint8_t[]>(kMaxReadGap);
  }
  posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  moveTo(block_, 0);
  // Skip to just past the first start code.
  for (;;) {
    bool more = false;
    if (base::Error err = fill(&more)) return err;
    const uint8_t* base = data();
    const uint8_t* sc = base::FindStartCode(base + begin_, base + end_);
    if (sc + 3 <= base + end_) {
      begin_ = static_cast<size_t>(sc - base) + 3;
      return base::Error();
    }
    if (eof_) {
      begin_ = end_;
      return base::Error();
    }
    // Keep two bytes that may begin a start code.
    begin_ = end_ >= 2 ? end_ - 2 : begin_;
  }
}

void AnnexBReader::moveTo(size_t size, size_t keep) {
  if (size != capacity_ || !buffers_) {
    // Buffers of the old size still held by packets are freed as they come
    // back.
    av_buffer_pool_uninit(&buffers_);
    buffers_ = newPool(size + AV_INPUT_BUFFER_PADDING_SIZE);
  }
  AVBufferRef* fresh = av_buffer_pool_get(buffers_);
  if (!fresh) OutOfMemory();
  if (end_ > keep) std::memcpy(fresh->data, data() + keep, end_ - keep);
  av_buffer_unref(&buf_);
  buf_ = fresh;
  capacity_ = size;
  end_ -= keep;
  begin_ -= keep;
  scan_ = scan_ > keep ? scan_ - keep : 0;
  for (Span& span : spans_) span.offset -= keep;
}

base::Error AnnexBReader::fill(bool* more) {
  *more = false;
  if (eof_) return base::Error();
  if (interrupt_.Requested()) return base::CancelledError();
  if (capacity_ - end_ < block_ / 2) {
    // Keep the units of the access unit being gathered and the one being
    // read, with the start code before the first, so that the access unit
    // can still go out in place.
    size_t keep = spans_.empty() ? begin_ : std::min(begin_, spans_.front().offset);
    keep -= std::min(keep, kPrefix);
    const size_t kept = end_ - keep;
    size_t size = capacity_;
    if (size - kept < block_ / 2) size = std::max(capacity_ + capacity_ / 2, kept + block_);
    moveTo(size, keep);
  }
  for (;;) {
    ssize_t n = readStream(data() + end_, std::min(capacity_ - end_, kReadSize));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && rangesFailed_) return RangesUnreadable(path_.c_str());
    if (n < 0) return RangedReadError(path_.c_str(), errno);
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    *more = n > 0;
    return base::Error();
  }
}

ssize_t AnnexBReader::readStream(uint8_t* dst, size_t size) {
  if (!ranges_.empty()) return readRanges(dst, size);
  const ssize_t n = pread(fd_.get(), dst, size, pos_);
  if (n > 0) pos_ += n;
  return n;
}

ssize_t AnnexBReader::readRanges(uint8_t* dst, size_t size) {
  VideoRanges::Cursor& ranges = *cursor_;
  // The range at i, or null with rangesFailed_ set.
  auto range = [&](size_t i) {
    const km_ffmpeg_range* r = ranges.At(i);
    rangesFailed_ = r == nullptr;
    return r;
  };
  ranges.Keep(range_);
  // Empty ranges add nothing.
  for (; range_ < ranges_.size(); range_++, rangeDone_ = 0) {
    const km_ffmpeg_range* r = range(range_);
    if (r == nullptr) return -1;
    if (rangeDone_ != r->length) break;
  }
  if (range_ == ranges_.size() || size == 0) return 0;
  ranges.Keep(range_);
  iovec pieces[kMaxReadPieces];
  size_t count = 0;
  size_t wanted = 0;  // of the ranges, not the gaps
  const int64_t from = range(range_)->offset + rangeDone_;
  int64_t at = from;  // where the next piece lies in the file
  for (size_t i = range_; i < ranges_.size() && wanted < size && count + 2 <= kMaxReadPieces; i++) {
    const km_ffmpeg_range* next = range(i);
    if (next == nullptr) return -1;
    const km_ffmpeg_range& r = *next;
    const int64_t start = i == range_ ? from : r.offset;
    const int64_t left = r.offset + r.length - start;
    if (left == 0) continue;
    if (i != range_) {
      // Only a short way forward: anything else is a read of its own.
      if (start < at || start - at > kMaxReadGap) break;
      if (start > at) pieces[count++] = iovec{gap_.get(), static_cast<size_t>(start - at)};
    }
    const size_t take = static_cast<size_t>(std::min<int64_t>(left, size - wanted));
    pieces[count++] = iovec{dst + wanted, take};
    wanted += take;
    at = start + static_cast<int64_t>(take);
  }
  ssize_t n = preadv(fd_.get(), pieces, static_cast<int>(count), from);
  if (n < 0) return -1;
  if (n == 0) {
    // The ranges were checked against the file's size when it was opened:
    // it has shrunk since.
    errno = ENODATA;
    return -1;
  }
  // Walk the ranges past what was read, counting the bytes of the ranges.
  auto got = static_cast<size_t>(n);
  size_t delivered = 0;
  for (size_t p = 0; p < count && got > 0; p++) {
    const size_t part = std::min(got, pieces[p].iov_len);
    got -= part;
    if (pieces[p].iov_base == gap_.get()) continue;
    delivered += part;
    rangeDone_ += static_cast<int64_t>(part);
    // The pieces read lie in the window still: no range is read anew.
    while (range_ < ranges_.size()) {
      const km_ffmpeg_range* r = ranges.At(range_);
      if (r == nullptr || rangeDone_ != r->length) break;
      range_++;
      rangeDone_ = 0;
    }
  }
  return static_cast<ssize_t>(delivered);
}

bool AnnexBReader::isPicture(const uint8_t* nal, size_t size) const {
  if (size < 1) return false;
  if (hevc_) return ((nal[0] >> 1) & 0x3F) < 32;
  int type = nal[0] & 0x1F;
  return type >= 1 && type <= 5;
}

bool AnnexBReader::startsAccessUnit(const uint8_t* nal, size_t size) const {
  if (size < 1) return false;
  if (hevc_) {
    // ITU-T H.265 7.4.2.4.4: VPS, SPS, PPS, AUD, prefix SEI and the
    // reserved types 41-44 and 48-55 begin an access unit, and so does the
    // first slice segment of a picture.
    int type = (nal[0] >> 1) & 0x3F;
    if (type < 32) return size >= 3 && (nal[2] & 0x80);
    return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
           (type >= 48 && type <= 55);
  }
  // ITU-T H.264 7.4.1.2.3: SEI, SPS, PPS, AUD and types 14-18 begin an
  // access unit, and so does a slice whose first_mb_in_slice is 0 (its
  // ue(v) code is the single bit 1).
  int type = nal[0] & 0x1F;
  if (type == 1 || type == 2 || type == 5) return size >= 2 && (nal[1] & 0x80);
  return (type >= 6 && type <= 9) || (type >= 14 && type <= 18);
}

bool AnnexBReader::isKey(const uint8_t* nal, size_t size) const {
  if (size < 1) return false;
  if (hevc_) {
    int type = (nal[0] >> 1) & 0x3F;
    return type >= 16 && type <= 23;  // IRAP pictures
  }
  int type = nal[0] & 0x1F;
  // An IDR picture, or an SEI whose first message is a recovery point
  // (payload type 6), as recorders that never send IDR pictures mark their
  // entry points.
  return type == 5 || (type == 6 && size >= 2 && nal[1] == 6);
}

void AnnexBReader::boundUnit() {
  // Only bytes after begin_ move, which no packet holds.
  uint8_t* base = data();
  // A NAL unit holds no three zero bytes in a row (emulation prevention),
  // so a longer run of zeros at the end of what was read is stuffing after
  // it, or damage: it is cut down to three, whatever its length. One or two
  // zeros there are the unit's own bytes, which the next read goes on from.
  size_t content = scan_;
  while (content > begin_ && base[content - 1] == 0) content--;
  size_t cut = std::min(scan_, content + kMaxZerosInUnit + 1);
  if (content - begin_ > maxUnit_ || skipping_) {
    // A unit this long is damage: what was read of it is let go, and the
    // rest is skipped up to the next start code.
    skipping_ = true;
    cut = begin_;
  }
  std::memmove(base + cut, base + scan_, end_ - scan_);
  end_ -= scan_ - cut;
  scan_ = cut;
}

void AnnexBReader::dropAccessUnit() {
  spans_.clear();
  auBytes_ = 0;
  auHasPicture_ = false;
  auKey_ = false;
}

base::Error AnnexBReader::Next(AVPacket* pkt, bool* got) {
  *got = false;
  bool complete = false;
  if (base::Error err = gatherAccessUnit(&complete)) return err;
  if (!complete) return base::Error();
  if (base::Error err = writeAccessUnit(pkt)) return err;
  *got = true;
  return base::Error();
}

base::Error AnnexBReader::gatherAccessUnit(bool* complete) {
  *complete = false;
  for (;;) {
    const uint8_t* base = data();
    const uint8_t* nal = base + begin_;
    const uint8_t* next = base::FindStartCode(base + std::max(begin_, scan_), base + end_);
    bool last = false;
    if (next == base + end_) {
      if (!eof_) {
        // The next search starts where this one ended, two bytes back (they
        // may begin a start code), rather than at the unit's start again.
        scan_ = std::max(begin_, end_ >= 2 ? end_ - 2 : 0);
        if (skipping_ || scan_ - begin_ > std::min(maxUnit_, block_)) boundUnit();
        bool more = false;
        if (base::Error err = fill(&more)) return err;
        continue;
      }
      last = true;
    }
    // Zero bytes before the next start code (trailing_zero_8bits, or the
    // first byte of a 4-byte start code) are not part of this unit.
    const uint8_t* nalEnd = next;
    while (nalEnd > nal && nalEnd[-1] == 0) nalEnd--;
    size_t size = skipping_ ? 0 : static_cast<size_t>(nalEnd - nal);
    skipping_ = false;

    if (addUnit(nal, size)) {
      // The unit opens the next access unit: hand out the gathered one and
      // see this unit again on the next call.
      *complete = true;
      return base::Error();
    }
    if (last) {
      begin_ = end_;
      // Parameter sets or SEI after the last picture make no frame.
      *complete = auHasPicture_;
      return base::Error();
    }
    begin_ = static_cast<size_t>(next - base) + 3;
  }
}

bool AnnexBReader::addUnit(const uint8_t* nal, size_t size) {
  if (size == 0) return false;
  if (dropping_ && startsAccessUnit(nal, size)) dropping_ = false;
  if (dropping_) return false;
  if (auHasPicture_ && startsAccessUnit(nal, size)) return true;
  if (auBytes_ + kPrefix + size > maxUnit_) {
    // An access unit this large is damaged: it is dropped, and so is the
    // rest of it, up to a unit that opens the next one.
    dropAccessUnit();
    dropping_ = true;
    return false;
  }
  spans_.push_back(Span{static_cast<size_t>(nal - data()), size});
  auBytes_ += kPrefix + size;
  auHasPicture_ = auHasPicture_ || isPicture(nal, size);
  auKey_ = auKey_ || isKey(nal, size);
  return false;
}

bool AnnexBReader::inPlace() const {
  const uint8_t* base = data();
  size_t at = spans_.front().offset;
  if (at < kPrefix) return false;
  for (const Span& span : spans_) {
    const uint8_t* prefix = base + span.offset - kPrefix;
    if (span.offset != at || prefix[0] != 0 || prefix[1] != 0 || prefix[2] != 0 || prefix[3] != 1) {
      return false;
    }
    at = span.offset + span.size + kPrefix;
  }
  return true;
}

namespace {

void putLength(uint8_t* out, size_t size) {
  out[0] = static_cast<uint8_t>(size >> 24);
  out[1] = static_cast<uint8_t>(size >> 16);
  out[2] = static_cast<uint8_t>(size >> 8);
  out[3] = static_cast<uint8_t>(size);
}

}  // namespace

base::Error AnnexBReader::writeAccessUnit(AVPacket* pkt) {
  av_packet_unref(pkt);
  if (shared_ && inPlace()) {
    uint8_t* base = data();
    if (lengthPrefixed_) {
      for (const Span& span : spans_) putLength(base + span.offset - kPrefix, span.size);
    }
    pkt->buf = av_buffer_ref(buf_);
    if (!pkt->buf) OutOfMemory();
    pkt->data = base + spans_.front().offset - kPrefix;
  } else {
    const size_t need = auBytes_ + AV_INPUT_BUFFER_PADDING_SIZE;
    if (need > poolSize_) growPool(need);
    pkt->buf = av_buffer_pool_get(pool_);
    if (!pkt->buf) OutOfMemory();
    pkt->data = pkt->buf->data;
    std::memset(pkt->data + auBytes_, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    uint8_t* out = pkt->data;
    for (const Span& span : spans_) {
      if (lengthPrefixed_) {
        putLength(out, span.size);
      } else {
        out[0] = out[1] = out[2] = 0;
        out[3] = 1;
      }
      std::memcpy(out + kPrefix, data() + span.offset, span.size);
      out += kPrefix + span.size;
    }
  }
  pkt->size = static_cast<int>(auBytes_);
  if (auKey_) pkt->flags |= AV_PKT_FLAG_KEY;
  dropAccessUnit();
  return base::Error();
}

void AnnexBReader::growPool(size_t need) {
  // Copied packets come from a pool of buffers as large as the largest
  // access unit so far: fresh buffers of a few hundred kilobytes each were
  // mapped and faulted in anew for every frame, a tenth of the copy's time.
  av_buffer_pool_uninit(&pool_);
  poolSize_ = std::min(std::max(need + need / 2, kMinPoolBuffer), static_cast<size_t>(INT32_MAX));
  pool_ = newPool(poolSize_);
}

namespace {

void put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

namespace {

// The largest counts of SPS and PPS an avcC lists (5 and 8 bits).
constexpr size_t kMaxSps = 31;
constexpr size_t kMaxPps = 255;
// The largest parameter set an avcC holds (a 16-bit length).
constexpr ptrdiff_t kMaxParameterSet = 0xFFFF;

// The H.264 NAL unit types of the parameter sets an avcC lists.
constexpr int kH264Sps = 7;
constexpr int kH264Pps = 8;

// The H.264 profiles whose avcC carries chroma format and bit depths.
bool isHighProfile(int profile) {
  return profile == 100 || profile == 110 || profile == 122 || profile == 144;
}

// The SPS and PPS units of an Annex-B block, without start codes.
void splitParameterSets(const uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>* sps,
                        std::vector<std::vector<uint8_t>>* pps) {
  const uint8_t* end = data + size;
  const uint8_t* p = base::FindStartCode(data, end);
  while (p < end) {
    const uint8_t* nal = p + 3;
    const uint8_t* next = base::FindStartCode(nal, end);
    const uint8_t* nalEnd = next;
    while (nalEnd > nal && nalEnd[-1] == 0) nalEnd--;
    if (nalEnd - nal > 0 && nalEnd - nal <= kMaxParameterSet) {
      int type = nal[0] & 0x1F;
      if (type == kH264Sps && nalEnd - nal >= 4) sps->emplace_back(nal, nalEnd);
      if (type == kH264Pps) pps->emplace_back(nal, nalEnd);
    }
    p = next;
  }
}

// Appends the High profiles' fields, read from the SPS (ITU-T H.264
// 7.3.2.1.1); false when the SPS cannot be read.
bool appendHighProfileFields(const std::vector<uint8_t>& first, std::vector<uint8_t>* out) {
  // The RBSP after the NAL header, profile_idc, the constraint flags and
  // level_idc.
  const std::vector<uint8_t> rbsp = Unescape(std::span(first).subspan(4));
  BitReader bits(rbsp);
  bits.Ue();  // seq_parameter_set_id
  uint32_t chromaFormat = bits.Ue();
  if (chromaFormat == 3) bits.Bit();  // separate_colour_plane_flag
  uint32_t lumaDepth = bits.Ue();
  uint32_t chromaDepth = bits.Ue();
  if (bits.Failed() || chromaFormat > 3 || lumaDepth > 7 || chromaDepth > 7) return false;
  out->push_back(static_cast<uint8_t>(0xFC | chromaFormat));
  out->push_back(static_cast<uint8_t>(0xF8 | lumaDepth));
  out->push_back(static_cast<uint8_t>(0xF8 | chromaDepth));
  out->push_back(0);  // no SPS extensions
  return true;
}

}  // namespace

std::vector<uint8_t> AvcDecoderConfiguration(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> sps;
  std::vector<std::vector<uint8_t>> pps;
  splitParameterSets(data, size, &sps, &pps);
  if (sps.empty() || pps.empty() || sps.size() > kMaxSps || pps.size() > kMaxPps) return {};

  const std::vector<uint8_t>& first = sps[0];
  std::vector<uint8_t> out = {1,        first[1], first[2],
                              first[3], 0xFF,     static_cast<uint8_t>(0xE0 | sps.size())};
  for (const auto& s : sps) {
    put16(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  out.push_back(static_cast<uint8_t>(pps.size()));
  for (const auto& s : pps) {
    put16(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  if (isHighProfile(first[1]) && !appendHighProfileFields(first, &out)) return {};
  return out;
}

}  // namespace medialib
