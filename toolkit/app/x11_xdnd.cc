// The XDND protocol, version 5, as a drop target only: the whole window
// accepts "text/uri-list" with the copy action. A drop is converted into the
// window's own property and delivered as one DndEvent when it names at least
// one local path.
#include <X11/Xatom.h>

#include "toolkit/app/urilist.h"
#include "toolkit/app/x11_window.h"

namespace toolkit::app::internal {

void x11Window::handleXdndEnter(const XClientMessageEvent& ev) {
  dnd_.source = ::Window(ev.data.l[0]);
  dnd_.version = (ev.data.l[1] >> 24) & 0xff;
  dnd_.accept = false;
  if ((ev.data.l[1] & 1) != 0) {
    // More than three types: the full list is in the source's XdndTypeList.
    dnd_.accept = xdndSourceHasURIList(dnd_.source);
  } else {
    for (int i = 2; i <= 4; i++) {
      if (Atom(ev.data.l[i]) == atoms_.xdndTypeURIList) dnd_.accept = true;
    }
  }
}

bool x11Window::xdndSourceHasURIList(::Window source) {
  Atom typeList = XInternAtom(x_, "XdndTypeList", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x_, source, typeList, 0, 1024, False, XA_ATOM, &type, &format, &n,
                         &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  bool found = false;
  if (format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < n && i < 1024; i++) {
      if (atoms[i] == atoms_.xdndTypeURIList) found = true;
    }
  }
  XFree(data);
  return found;
}

void x11Window::handleXdndPosition() { sendXdndStatus(dnd_.accept); }

void x11Window::handleXdndDrop(const XClientMessageEvent& ev) {
  if (!dnd_.accept) {
    sendXdndFinished(::Window(ev.data.l[0]), false);
    return;
  }
  XConvertSelection(x_, atoms_.xdndSelection, atoms_.xdndTypeURIList, atoms_.xdndProperty, xw_,
                    Time(ev.data.l[2]));
  XFlush(x_);
}

void x11Window::handleXdndSelection(const XSelectionEvent& ev) {
  if (ev.requestor != xw_) return;
  // The source refused the conversion: the drop still ends, as not accepted.
  if (ev.property != atoms_.xdndProperty) {
    sendXdndFinished(dnd_.source, false);
    dnd_.source = 0;
    dnd_.accept = false;
    return;
  }
  // The whole list, piece by piece (offsets count 32-bit units), so that no
  // path is handed out cut short; a list that cannot be read whole is none.
  std::string text;
  bool whole = false;
  for (long offset = 0;;) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x_, xw_, atoms_.xdndProperty, offset, 0x100000, False,
                           AnyPropertyType, &type, &format, &n, &after, &data) != Success) {
      break;
    }
    if (data != nullptr && format == 8) text.append(reinterpret_cast<char*>(data), n);
    if (data != nullptr) XFree(data);
    if (format != 8 || after == 0) {
      whole = true;
      break;
    }
    if (n < 4) break;
    offset += long(n / 4);
  }
  XDeleteProperty(x_, xw_, atoms_.xdndProperty);
  std::vector<std::string> paths;
  if (whole) paths = parseURIList(text, localHostName());
  sendXdndFinished(dnd_.source, !paths.empty());
  dnd_.source = 0;
  dnd_.accept = false;
  if (!paths.empty()) {
    w_.ProcessEvent(app::Event(DndEvent{std::move(paths)}));
    w_.Invalidate();
  }
}

void x11Window::sendXdndStatus(bool accept) {
  if (dnd_.source == 0) return;
  // Words 2 and 3 (an empty rectangle) ask for a position message on every
  // move.
  sendClientMessage(dnd_.source, dnd_.source, atoms_.xdndStatus,
                    {long(xw_), accept ? 1 : 0, 0, 0, accept ? long(atoms_.xdndActionCopy) : 0},
                    NoEventMask);
  XFlush(x_);
}

void x11Window::sendXdndFinished(::Window target, bool accepted) {
  if (target == 0) return;
  sendClientMessage(target, target, atoms_.xdndFinished,
                    {long(xw_), accepted ? 1 : 0, accepted ? long(atoms_.xdndActionCopy) : 0, 0, 0},
                    NoEventMask);
  XFlush(x_);
}

}  // namespace toolkit::app::internal
