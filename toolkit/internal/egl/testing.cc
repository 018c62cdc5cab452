#include "toolkit/internal/egl/testing.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

namespace toolkit::internal::egl::testing {

// NOTE: Mesa unloads its driver (and the LLVM library under llvmpipe) when
// the last display is terminated. Memory that the driver's globals still
// point to then looks leaked to LeakSanitizer, from a module it can no
// longer name. Keeping those libraries loaded for the life of the test
// process keeps such memory reachable.
void PinDriverLibraries() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        const char* name = info->dlpi_name;
        if (name != nullptr &&
            (std::strstr(name, "/dri/") != nullptr || std::strstr(name, "libLLVM") != nullptr ||
             std::strstr(name, "libgallium") != nullptr)) {
          dlopen(name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        }
        return 0;
      },
      nullptr);
}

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
  if (base::Error err = ctx->MakeCurrent()) return err;
  PinDriverLibraries();
  return std::move(ctx).value();
}

void ForceES2() { setenv("MESA_GLES_VERSION_OVERRIDE", "2.0", 1); }

}  // namespace toolkit::internal::egl::testing
