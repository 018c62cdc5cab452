// The EGL objects of one window: the display opened on the window's X11
// connection, a framebuffer configuration, an OpenGL ES context (version 3,
// else 2) and the window surface, in the sRGB colour space when EGL supports
// it and linear otherwise. libEGL is linked; GL itself is never touched here.
//
// All calls come from the one thread that drives the window: EGL keeps the
// current context per thread, so the thread that makes it current is the one
// that renders. Nothing is locked.
#pragma once

// The X11 types stay with the window backend: the native display and window
// are passed as an opaque pointer and an integer id.
#ifndef EGL_NO_X11
#define EGL_NO_X11
#endif
#ifndef MESA_EGL_NO_X11_HEADERS
#define MESA_EGL_NO_X11_HEADERS
#endif
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toolkit/image/image.h"
#include "toolkit/gpu/internal/driver/driver.h"

namespace toolkit::internal::egl {

using NativeDisplay = EGLNativeDisplayType;  // The X11 Display*.
using NativeWindow = EGLNativeWindowType;    // The X11 window id.

// Owns the display connection, the rendering context and the surface. Move
// only; destruction releases everything (Release). The X11 display and window
// must outlive it: destroy the Context first.
class Context {
 public:
  Context() = default;
  Context(Context&& o) noexcept;
  Context& operator=(Context&& o) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { Release(); }

  // Creates the window surface. On failure there is no surface, and the
  // context may be released. When the configuration allows it, the surface
  // is asked to keep its back buffer across swaps (EGL_BUFFER_PRESERVED).
  base::Error CreateSurface(NativeWindow window);
  // Makes the context current on the calling thread, with the surface, or
  // with none when EGL_KHR_surfaceless_context allows it.
  base::Error MakeCurrent();
  void ReleaseCurrent();
  void EnableVSync(bool enable);
  base::Error Present();
  // Presents only the rectangles given (in pixels of the surface, y down;
  // none when nothing changed) where EGL can (swap with damage), the whole
  // surface elsewhere. Outside them the window must already show the back
  // buffer's pixels: the surface keeps its contents (Preserved) and nothing
  // else drew there since the last present.
  base::Error PresentDamage(std::span<const image::Rectangle> rects);
  // Whether PresentDamage presents only the rectangles.
  bool PresentsDamage() const { return ctx_ != nullptr && ctx_->swapWithDamage != nullptr; }
  // Destroys the surface and keeps the context.
  void ReleaseSurface();
  // Destroys surface and context and terminates the display. Safe to repeat.
  void Release();

  // OpenGL with every field at its zero value: the backend reads what it
  // needs (version, framebuffer encoding) from the current context.
  gpu::internal::driver::API API() const;
  // The default framebuffer of the current surface, marked Preserved when
  // the surface keeps its contents across swaps.
  base::Result<gpu::internal::driver::OpenGLRenderTarget> RenderTarget() const;
  // The surface swaps with EGL_BUFFER_PRESERVED: the back buffer still holds
  // the last frame when the next one begins.
  bool Preserved() const { return surf_ != EGL_NO_SURFACE && preserved_; }

  EGLDisplay Display() const { return disp_; }
  // True while the surface is to be, or was, created in the sRGB colour space.
  bool SRGB() const { return ctx_ != nullptr && ctx_->srgb; }
  bool Surfaceless() const { return ctx_ != nullptr && ctx_->surfaceless; }
  bool HasSurface() const { return surf_ != EGL_NO_SURFACE; }
  // The client version of the context made: 3 or 2.
  int ClientVersion() const { return ctx_ != nullptr ? ctx_->clientVersion : 0; }

 private:
  friend base::Result<Context> NewContext(NativeDisplay display);
  friend base::Result<Context> NewContextOnDisplay(EGLDisplay display);

  // Asks the new surface to keep its back buffer across swaps; whether it
  // does.
  bool preserveContents();

  struct EGLContextRecord {
    EGLConfig config = nullptr;  // Null when no configuration matched (EGL_KHR_no_config_context).
    EGLContext ctx = EGL_NO_CONTEXT;
    int visualID = 0;
    bool srgb = false;
    bool surfaceless = false;
    int clientVersion = 0;
    using swapWithDamageFn = EGLBoolean (*)(EGLDisplay, EGLSurface, const EGLint*, EGLint);
    swapWithDamageFn swapWithDamage = nullptr;  // Absent without the extension.
  };

  EGLDisplay disp_ = EGL_NO_DISPLAY;
  std::unique_ptr<EGLContextRecord> ctx_;
  EGLSurface surf_ = EGL_NO_SURFACE;
  bool preserved_ = false;
  std::vector<EGLint> damageScratch_;
};

// Opens the EGL display on the native display (the default display when
// EGL has none for it), initialises it and creates the rendering context
// without a surface. A failure after the display was initialised terminates
// it again.
base::Result<Context> NewContext(NativeDisplay display);

// As NewContext, on a display already obtained (for example with
// eglGetPlatformDisplay); the Context takes it over and terminates it on
// Release, also when creation fails.
base::Result<Context> NewContextOnDisplay(EGLDisplay display);

}  // namespace toolkit::internal::egl
