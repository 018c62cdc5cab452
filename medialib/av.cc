/*
 * Turns FFmpeg error codes into error messages and allocates packets and frames, turning a failed
 * allocation into std::bad_alloc.
 */
#include "medialib/av.h"

#include <new>

#include "base/error.h"

namespace medialib {

std::string AvErrorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

base::Error AvError(std::string_view step, int err) {
  return base::Wrap(step, base::Error(AvErrorText(err)));
}

std::string FileUrl(const char* path) { return std::string("file:") + path; }

void OutOfMemory() { throw std::bad_alloc(); }

Packet NewPacket() {
  Packet p(av_packet_alloc());
  // Throwing on a null handle means callers never get an empty packet back.
  if (!p) OutOfMemory();
  return p;
}

Frame NewFrame() {
  Frame f(av_frame_alloc());
  if (!f) OutOfMemory();
  return f;
}

}  // namespace medialib
