// Data exchange between handlers (drag and drop inside the window) and the
// data stream that clipboard content arrives in.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "toolkit/io/event/tag.h"

namespace toolkit::io::transfer {

using event::Tag;

// A readable, closable byte stream. Whoever ends up holding it closes it once.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads up to buf.size() bytes and returns how many were read; 0 means the
  // end of the stream.
  virtual base::Result<std::size_t> Read(std::span<std::byte> buf) = 0;
  virtual base::Error Close() = 0;
};

// Streams are shared so that the events and commands carrying them stay plain
// copyable values.
using Stream = std::shared_ptr<ReadCloser>;

// A stream over bytes held in memory.
Stream NewBytesStream(std::string data);

// Reads s to its end (it is not closed).
base::Result<std::string> ReadAll(ReadCloser& s);

// Target can offer data of this MIME type when a drag starts on it.
struct SourceFilter {
  Tag Target{};
  std::string Type{};
  friend bool operator==(const SourceFilter&, const SourceFilter&) = default;
};

// Target accepts data of this MIME type.
struct TargetFilter {
  Tag Target{};
  std::string Type{};
  friend bool operator==(const TargetFilter&, const TargetFilter&) = default;
};

// A drag that could deliver an acceptable type has started.
struct InitiateEvent {
  friend bool operator==(const InitiateEvent&, const InitiateEvent&) = default;
};

// The drag source is asked for data of this type.
struct RequestEvent {
  std::string Type{};
  friend bool operator==(const RequestEvent&, const RequestEvent&) = default;
};

// The source's answer to a RequestEvent.
struct OfferCmd {
  transfer::Tag Tag{};
  std::string Type{};
  Stream Data{};
};

// Data for the receiver, also clipboard content. The receiver calls Open at
// most once and closes what it gets; data that is not opened before the next
// frame is closed by the router.
struct DataEvent {
  std::string Type{};
  std::function<Stream()> Open{};
};

// The transfer ended (delivered, dropped outside any target, or abandoned).
struct CancelEvent {
  friend bool operator==(const CancelEvent&, const CancelEvent&) = default;
};

}  // namespace toolkit::io::transfer
