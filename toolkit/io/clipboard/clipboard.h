// Clipboard commands. Clipboard content arrives as a transfer::DataEvent.
#pragma once

#include <string>

#include "toolkit/io/event/tag.h"
#include "toolkit/io/transfer/transfer.h"

namespace toolkit::io::clipboard {

// Asks for the clipboard's content; it arrives later as a DataEvent for Tag.
struct ReadCmd {
  event::Tag Tag{};
  friend bool operator==(const ReadCmd&, const ReadCmd&) = default;
};

// Sets the clipboard to Data of MIME type Type. The router reads the stream to
// its end and closes it.
struct WriteCmd {
  std::string Type{};
  transfer::Stream Data{};
};

}  // namespace toolkit::io::clipboard
