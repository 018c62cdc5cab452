// Test support: an OpenGL ES context on Mesa's surfaceless EGL platform, for
// tests that draw into framebuffer objects and read the pixels back without
// a window.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "toolkit/internal/egl/egl.h"

namespace toolkit::internal::egl::testing {

// A context on the surfaceless platform (EGL_MESA_platform_surfaceless),
// already current on the calling thread. It has no window surface: draw
// into framebuffer objects. Releasing the Context ends it and terminates the
// process-wide surfaceless display, so keep one at a time.
base::Result<Context> NewSurfacelessContext();

// Makes the contexts created from now on in this process OpenGL ES 2 (Mesa's
// MESA_GLES_VERSION_OVERRIDE); call it before the first EGL call.
void ForceES2();

}  // namespace toolkit::internal::egl::testing

// Runs fn, a callable returning a failure text (empty on success), in a fresh
// copy of the test process, and expects it to succeed: for tests that change
// the process's GL environment. The copy re-runs the calling test up to this
// point, so keep GL work before it out of the test body.
#define KM_EXPECT_IN_CHILD(fn)                                                \
  do {                                                                        \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                           \
    EXPECT_EXIT(                                                              \
        {                                                                     \
          std::string km_failure_ = (fn)();                                   \
          if (!km_failure_.empty()) {                                         \
            std::fprintf(stderr, "child failure: %s\n", km_failure_.c_str()); \
            std::_Exit(1);                                                    \
          }                                                                   \
          std::_Exit(0);                                                      \
        },                                                                    \
        ::testing::ExitedWithCode(0), "");                                    \
  } while (0)

// KM_EXPECT_IN_CHILD with OpenGL ES 2 contexts (ForceES2).
#define KM_EXPECT_IN_ES2_CHILD(fn)                 \
  KM_EXPECT_IN_CHILD(([&]() -> std::string {       \
    ::toolkit::internal::egl::testing::ForceES2(); \
    return (fn)();                                 \
  }))
