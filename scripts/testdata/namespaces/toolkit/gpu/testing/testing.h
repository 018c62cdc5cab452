// Test support may use its package's namespace; code in a parent namespace
// is refused.
#pragma once

namespace toolkit::gpu {
namespace {
int frames = 0;
}  // namespace
}  // namespace toolkit::gpu

namespace toolkit {
inline int Frames() { return 0; }
}  // namespace toolkit
