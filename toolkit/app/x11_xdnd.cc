// The XDND protocol, version 5, as a drop target only: the whole window
// accepts "text/uri-list" with the copy action. A drop is converted into the
// window's own property and delivered as one DndEvent when it names at least
// one local path.
#include <X11/Xatom.h>

#include <algorithm>

#include "toolkit/app/urilist.h"
#include "toolkit/app/x11_window.h"
#include "toolkit/app/x11_error.h"
#include "toolkit/app/x11_property.h"

namespace toolkit::app::internal {

namespace {

// The types of a drag source's XdndTypeList looked at.
constexpr long kMaxDragTypes = 1024;

}  // namespace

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
  // The source may be gone already.
  xErrorTrap trap(x_);
  std::optional<x11Property> types =
      readProperty(x_, source, atoms_.xdndTypeList, kMaxDragTypes, XA_ATOM);
  if (!types || types->format != 32) return false;
  return std::find(types->values.begin(), types->values.end(), long(atoms_.xdndTypeURIList)) !=
         types->values.end();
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
  // The whole list, so that no path is handed out cut short; a list that
  // cannot be read whole is none.
  std::optional<x11Property> list = readProperty(x_, xw_, atoms_.xdndProperty, kWholeProperty);
  XDeleteProperty(x_, xw_, atoms_.xdndProperty);
  std::vector<std::string> paths;
  if (list && list->whole) paths = parseURIList(list->bytes, localHostName());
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
  // The source may be gone already; the trap's end sends the message.
  xErrorTrap trap(x_);
  // Words 2 and 3 (an empty rectangle) ask for a position message on every
  // move.
  sendClientMessage(dnd_.source, dnd_.source, atoms_.xdndStatus,
                    {long(xw_), accept ? 1 : 0, 0, 0, accept ? long(atoms_.xdndActionCopy) : 0},
                    NoEventMask);
}

void x11Window::sendXdndFinished(::Window target, bool accepted) {
  if (target == 0) return;
  xErrorTrap trap(x_);
  sendClientMessage(target, target, atoms_.xdndFinished,
                    {long(xw_), accepted ? 1 : 0, accepted ? long(atoms_.xdndActionCopy) : 0, 0, 0},
                    NoEventMask);
}

}  // namespace toolkit::app::internal
