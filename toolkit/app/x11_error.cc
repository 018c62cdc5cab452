#include "toolkit/app/x11_error.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace toolkit::app::internal {

namespace {

// The traps in scope, innermost last. The error handler reads them from
// whichever thread reads a display's replies, so they are under a lock.
std::mutex trapsMu;
std::vector<xErrorTrap*> traps;

std::atomic<uint64_t> unexpected{0};

// The first opcode of extension requests: lower ones are the core's.
constexpr int kFirstExtensionOpcode = 128;

}  // namespace

xErrorTrap::xErrorTrap(Display* d) : d_(d), first_(NextRequest(d)) {
  std::lock_guard l(trapsMu);
  traps.push_back(this);
}

xErrorTrap::~xErrorTrap() {
  // Every answer to the scope's requests, errors included, is in before the
  // trap goes. (On a broken connection Xlib returns at once.)
  XSync(d_, False);
  std::lock_guard l(trapsMu);
  std::erase(traps, this);
}

bool xErrorTrap::Take(Display* d, const XErrorEvent& e) {
  std::lock_guard l(trapsMu);
  for (auto it = traps.rbegin(); it != traps.rend(); ++it) {
    xErrorTrap* t = *it;
    if (t->d_ != d || e.serial < t->first_) continue;
    if (t->error_ == Success) t->error_ = e.error_code;
    return true;
  }
  return false;
}

void logXError(Display* d, const XErrorEvent& e, bool ours) {
  // Both texts come from Xlib's local tables: no request is made here.
  char text[256] = "";
  XGetErrorText(d, e.error_code, text, sizeof text);
  std::string request =
      std::to_string(int(e.request_code)) + "." + std::to_string(int(e.minor_code));
  if (e.request_code < kFirstExtensionOpcode) {
    char name[128] = "";
    XGetErrorDatabaseText(d, "XRequest", std::to_string(int(e.request_code)).c_str(), "", name,
                          sizeof name);
    if (name[0] != '\0') request += std::string(" ") + name;
  }
  if (ours) unexpected++;
  base::Logf("x11: X error%s: %s (request %s, resource 0x%lx)",
             ours ? "" : " on another connection", text, request.c_str(), e.resourceid);
}

uint64_t unexpectedXErrors() { return unexpected.load(); }

}  // namespace toolkit::app::internal
