// The clipboard of the X11 window, both ways, after the ICCCM (section 2):
// as owner of CLIPBOARD and PRIMARY it answers every conversion request,
// with the text or with a refusal; as requestor it reads CLIPBOARD as
// UTF8_STRING. Answers and contents too large for one request travel by the
// INCR protocol (2.7.2).
#include <X11/Xatom.h>

#include <algorithm>
#include <climits>

#include "toolkit/app/x11_window.h"
#include "toolkit/app/x11_error.h"
#include "toolkit/app/x11_property.h"
#include "toolkit/io/transfer/transfer.h"

namespace toolkit::app::internal {

namespace {

using Clock = std::chrono::steady_clock;

// An incremental transfer whose requestor stopped answering is dropped after
// this long.
constexpr auto kStaleTransfer = std::chrono::seconds(10);

// The ISO Latin-1 form of UTF-8 text (what the ICCCM's STRING target holds),
// or nullopt when a character lies outside Latin-1 or the text is not valid
// UTF-8. The characters U+0080 to U+00FF are the two-byte sequences that
// begin with 0xC2 or 0xC3.
std::optional<std::string> latin1(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); i++) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(char(c));
      continue;
    }
    if ((c != 0xc2 && c != 0xc3) || i + 1 >= utf8.size()) return std::nullopt;
    auto c2 = static_cast<unsigned char>(utf8[i + 1]);
    if ((c2 & 0xc0) != 0x80) return std::nullopt;
    out.push_back(char((c & 0x03) << 6 | (c2 & 0x3f)));
    i++;
  }
  return out;
}

Bool isTimeProbe(Display*, XEvent* ev, XPointer arg) {
  const auto* probe = reinterpret_cast<const std::pair<::Window, Atom>*>(arg);
  return ev->type == PropertyNotify && ev->xproperty.window == probe->first &&
         ev->xproperty.atom == probe->second;
}

// Reads the whole property, deleting it: its text when of format 8 (else
// empty); nullopt when it cannot be read whole. type receives the property's
// type (None when there is none).
std::optional<std::string> takeProperty(Display* d, ::Window w, Atom prop, Atom& type) {
  std::optional<x11Property> p =
      readProperty(d, w, prop, kWholeProperty, AnyPropertyType, afterRead::Delete);
  if (!p || !p->whole) return std::nullopt;
  type = p->type;
  return std::move(p->bytes);
}

}  // namespace

Time x11Window::serverTime() {
  // ICCCM 2.1: a zero-length append changes nothing but yields a
  // PropertyNotify carrying the server's time.
  XChangeProperty(x_, xw_, atoms_.timeProbe, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  // The server sends the event before the answer to the sync, so it is
  // queued when the sync returns; not waited for (XIfEvent), since on a
  // broken connection it never comes.
  XSync(x_, False);
  std::pair<::Window, Atom> probe{xw_, atoms_.timeProbe};
  XEvent ev;
  if (!XCheckIfEvent(x_, &ev, isTimeProbe, reinterpret_cast<XPointer>(&probe))) return CurrentTime;
  return ev.xproperty.time;
}

size_t x11Window::maxPropertyBytes() const {
  long units = XExtendedMaxRequestSize(x_);
  if (units <= 0) units = XMaxRequestSize(x_);
  // Room for the request's own fields; pieces larger than 1 MiB only make
  // the server and the requestor hold more at once.
  size_t bytes = size_t(units) * 4;
  return std::min<size_t>(bytes > 1024 ? bytes - 1024 : bytes, 1 << 20);
}

void x11Window::WriteClipboard(const std::string&, std::string data) {
  if (!connected()) return;
  clipboardContent_ = std::make_shared<const std::string>(std::move(data));
  // Ownership with a real time stamp, so that TIMESTAMP can be answered and
  // requests older than the ownership told apart (ICCCM 2.1).
  ownedSince_ = serverTime();
  XSetSelectionOwner(x_, atoms_.clipboard, xw_, ownedSince_);
  XSetSelectionOwner(x_, atoms_.primary, xw_, ownedSince_);
}

void x11Window::ReadClipboard() {
  if (!connected()) return;
  // A paste of this window's own copy needs no round trip through the
  // server (and could not use INCR towards itself).
  if (clipboardContent_ && XGetSelectionOwner(x_, atoms_.clipboard) == xw_) {
    deliverClipboard(*clipboardContent_);
    return;
  }
  // A read in progress answers every receiver waiting now.
  if (incoming_.pending) return;
  incoming_.pending = true;
  incoming_.incr = false;
  incoming_.data.clear();
  XDeleteProperty(x_, xw_, atoms_.clipboardContent);
  XConvertSelection(x_, atoms_.clipboard, atoms_.utf8string, atoms_.clipboardContent, xw_,
                    CurrentTime);
}

void x11Window::deliverClipboard(std::string text) {
  incoming_.pending = false;
  incoming_.incr = false;
  incoming_.data.clear();
  io::transfer::DataEvent e;
  e.Type = "application/text";
  e.Open = [text = std::move(text)] { return io::transfer::NewBytesStream(text); };
  w_.ProcessEvent(io::input::Event(std::move(e)));
}

void x11Window::failClipboardRead() {
  incoming_.pending = false;
  incoming_.incr = false;
  incoming_.data.clear();
  w_.ClipboardReadFailed();
}

void x11Window::handleClipboardNotify(const XSelectionEvent& ev) {
  if (!incoming_.pending || ev.requestor != xw_) return;
  // No owner, or the owner has no UTF8_STRING or refuses it.
  if (ev.property != atoms_.clipboardContent) {
    failClipboardRead();
    return;
  }
  Atom type = None;
  std::optional<std::string> text = takeProperty(x_, xw_, atoms_.clipboardContent, type);
  if (text && type == atoms_.incr) {
    // Deleting the INCR property (done by the read) asks for the first
    // piece; the pieces arrive as new values of the property.
    incoming_.incr = true;
    return;
  }
  if (!text || type != atoms_.utf8string) {
    failClipboardRead();
    return;
  }
  deliverClipboard(std::move(*text));
}

void x11Window::handlePropertyNotify(const XPropertyEvent& ev) {
  if (ev.window == xw_) {
    if (!incoming_.incr || ev.atom != atoms_.clipboardContent || ev.state != PropertyNewValue) {
      return;
    }
    Atom type = None;
    std::optional<std::string> piece = takeProperty(x_, xw_, atoms_.clipboardContent, type);
    if (!piece || (type != atoms_.utf8string && type != None)) {
      failClipboardRead();
    } else if (piece->empty()) {
      // The empty piece ends the transfer.
      deliverClipboard(std::move(incoming_.data));
    } else {
      incoming_.data += *piece;
    }
    return;
  }
  if (ev.state != PropertyDelete) return;
  auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const outgoingTransfer& t) {
    return t.requestor == ev.window && t.property == ev.atom;
  });
  if (it == outgoing_.end()) return;
  // The requestor may go at any time; the trap's end sends the requests.
  xErrorTrap trap(x_);
  // The requestor took the last piece: the next one, or the empty piece that
  // ends the transfer.
  size_t n = std::min(maxPropertyBytes(), it->data->size() - it->offset);
  XChangeProperty(x_, it->requestor, it->property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), int(n));
  it->offset += n;
  it->last = Clock::now();
  if (n == 0) {
    XSelectInput(x_, it->requestor, NoEventMask);
    outgoing_.erase(it);
  }
}

void x11Window::putSelection(::Window requestor, Atom property, Atom type,
                             std::shared_ptr<const std::string> data) {
  if (data->size() <= maxPropertyBytes() || requestor == xw_) {
    XChangeProperty(x_, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->data()), int(data->size()));
    return;
  }
  // INCR: the property announces a lower bound of the size; the pieces
  // follow the requestor's deletions.
  std::erase_if(outgoing_, [&](const outgoingTransfer& t) {
    return (t.requestor == requestor && t.property == property) ||
           Clock::now() - t.last > kStaleTransfer;
  });
  XSelectInput(x_, requestor, PropertyChangeMask);
  long size = long(std::min<size_t>(data->size(), LONG_MAX));
  XChangeProperty(x_, requestor, property, atoms_.incr, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  outgoing_.push_back({requestor, property, type, std::move(data), 0, Clock::now()});
}

bool x11Window::answerSelection(const XSelectionRequestEvent& req, Atom property) {
  if (!clipboardContent_) return false;
  const std::string& text = *clipboardContent_;
  Atom t = req.target;
  if (t == atoms_.targets) {
    std::vector<Atom> targets = {atoms_.targets,   atoms_.timestamp, atoms_.utf8string,
                                 atoms_.plaintext, atoms_.textPlain, atoms_.gtkTextBufferContents};
    if (latin1(text)) targets.push_back(XA_STRING);
    XChangeProperty(x_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(targets.data()), int(targets.size()));
    return true;
  }
  if (t == atoms_.timestamp) {
    long time = long(ownedSince_);
    XChangeProperty(x_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&time), 1);
    return true;
  }
  if (t == atoms_.utf8string || t == atoms_.plaintext || t == atoms_.textPlain ||
      t == atoms_.gtkTextBufferContents) {
    putSelection(req.requestor, property, t, clipboardContent_);
    return true;
  }
  if (t == XA_STRING) {
    std::optional<std::string> l1 = latin1(text);
    if (!l1) return false;
    putSelection(req.requestor, property, XA_STRING,
                 std::make_shared<const std::string>(std::move(*l1)));
    return true;
  }
  return false;
}

void x11Window::handleSelectionRequest(const XSelectionRequestEvent& req) {
  // ICCCM 2.2: a requestor that names no property (an obsolete client) gets
  // the answer in the property named like the target.
  Atom property = req.property != None ? req.property : req.target;
  bool ours = req.selection == atoms_.clipboard || req.selection == atoms_.primary;
  // The requestor may have gone since it asked: the answer's requests fail.
  // The trap's end sends them.
  xErrorTrap trap(x_);
  bool answered = ours && answerSelection(req, property);
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = req.display;
  reply.xselection.requestor = req.requestor;
  reply.xselection.selection = req.selection;
  reply.xselection.target = req.target;
  reply.xselection.property = answered ? property : None;
  reply.xselection.time = req.time;
  XSendEvent(x_, req.requestor, False, NoEventMask, &reply);
}

}  // namespace toolkit::app::internal
