/*
 * Window creation on X11 fails at once, saying the driver was not built.
 */
#include "toolkit/app/driver.h"
namespace toolkit::app::internal {
base::Error newX11Window(callbacks, std::span<const Option>) { return base::Error("x11: not built"); }
}  // namespace toolkit::app::internal
