/*
 * Builds a test context on Mesa's surfaceless platform. eglGetPlatformDisplayEXT, looked up at run
 * time, supplies the display. NewContextOnDisplay then creates the context, and MakeCurrent binds
 * it to the calling thread.
 */
#include "toolkit/internal/egl/testing.h"

#include <cstdlib>
#include <cstring>

namespace toolkit::internal::egl::testing {

base::Result<Context> NewSurfacelessContext() {
  auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (getPlatformDisplay == nullptr) {
    return base::Error("egl testing: eglGetPlatformDisplayEXT is not available");
  }
  EGLDisplay disp = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (disp == EGL_NO_DISPLAY) {
    return base::Errorf("egl testing: no surfaceless display: 0x%x",
                        static_cast<unsigned>(eglGetError()));
  }
  auto ctx = NewContextOnDisplay(disp);
  if (!ctx.ok()) return ctx.error();
  // On failure ctx is destroyed on return, which releases the context and terminates the display.
  if (base::Error err = ctx->MakeCurrent()) return err;
  return std::move(ctx).value();
}

void ForceES2() { setenv("MESA_GLES_VERSION_OVERRIDE", "2.0", 1); }

}  // namespace toolkit::internal::egl::testing
