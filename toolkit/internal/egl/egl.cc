#include "toolkit/internal/egl/egl.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <utility>
#include <vector>

namespace toolkit::internal::egl {
namespace {

namespace driver = gpu::internal::driver;

bool hasExtension(std::string_view exts, std::string_view name) {
  std::size_t start = 0;
  while (start <= exts.size()) {
    auto sp = exts.find(' ', start);
    auto item = exts.substr(start, sp == std::string_view::npos ? sp : sp - start);
    if (item == name) return true;
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return false;
}

std::string queryString(EGLDisplay disp, EGLint name) {
  const char* s = eglQueryString(disp, name);
  return s != nullptr ? std::string(s) : std::string();
}

// NOTE: Mesa unloads its driver (and the LLVM library under llvmpipe) when
// the last display is terminated. Memory that the driver's globals still
// point to then looks leaked to LeakSanitizer, from a module it can no
// longer name, and a process that makes a display again pays for the load
// again. The driver is kept loaded for the life of the process instead,
// from the first display initialised on.
void pinDriverLibraries() {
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

}  // namespace

Context::Context(Context&& o) noexcept
    : disp_(std::exchange(o.disp_, EGL_NO_DISPLAY)),
      ctx_(std::move(o.ctx_)),
      surf_(std::exchange(o.surf_, EGL_NO_SURFACE)),
      preserved_(std::exchange(o.preserved_, false)),
      damageScratch_(std::move(o.damageScratch_)) {}

Context& Context::operator=(Context&& o) noexcept {
  if (this != &o) {
    Release();
    disp_ = std::exchange(o.disp_, EGL_NO_DISPLAY);
    ctx_ = std::move(o.ctx_);
    surf_ = std::exchange(o.surf_, EGL_NO_SURFACE);
    preserved_ = std::exchange(o.preserved_, false);
    damageScratch_ = std::move(o.damageScratch_);
  }
  return *this;
}

base::Result<Context> NewContext(NativeDisplay display) {
  EGLDisplay disp = eglGetDisplay(display);
  if (disp == EGL_NO_DISPLAY) disp = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (disp == EGL_NO_DISPLAY) {
    return base::Errorf("eglGetDisplay failed: 0x%x", static_cast<unsigned>(eglGetError()));
  }
  return NewContextOnDisplay(disp);
}

base::Result<Context> NewContextOnDisplay(EGLDisplay disp) {
  EGLint major = 0, minor = 0;
  if (eglInitialize(disp, &major, &minor) != EGL_TRUE) {
    return base::Errorf("eglInitialize failed: 0x%x", static_cast<unsigned>(eglGetError()));
  }
  pinDriverLibraries();
  // From here on the display is initialised: every failure below terminates
  // it again, as the Context's release does (Context owns disp from now on).
  Context c;
  c.disp_ = disp;
  auto rec = std::make_unique<Context::EGLContextRecord>();

  std::string exts = queryString(disp, EGL_EXTENSIONS);
  bool srgb = major > 1 || minor >= 5 || hasExtension(exts, "EGL_KHR_gl_colorspace");

  std::vector<EGLint> attribs = {
      EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
      EGL_SURFACE_TYPE,    EGL_WINDOW_BIT,
      EGL_BLUE_SIZE,       8,
      EGL_GREEN_SIZE,      8,
      EGL_RED_SIZE,        8,
      EGL_CONFIG_CAVEAT,   EGL_NONE,
  };
  if (srgb) {
    // An sRGB surface needs an alpha channel to be offered an sRGB format.
    attribs.push_back(EGL_ALPHA_SIZE);
    attribs.push_back(8);
  }
  attribs.push_back(EGL_NONE);

  EGLConfig config = nullptr;
  EGLint n = 0;
  if (eglChooseConfig(disp, attribs.data(), &config, 1, &n) != EGL_TRUE) {
    return base::Errorf("eglChooseConfig failed: 0x%x", static_cast<unsigned>(eglGetError()));
  }
  if (n == 0) {
    config = nullptr;
    if (!hasExtension(exts, "EGL_KHR_no_config_context")) {
      return base::Error("eglChooseConfig returned no configs");
    }
  }
  if (config != nullptr) {
    EGLint vis = 0;
    if (eglGetConfigAttrib(disp, config, EGL_NATIVE_VISUAL_ID, &vis) != EGL_TRUE) {
      return base::Error("newContext: eglGetConfigAttrib for _EGL_NATIVE_VISUAL_ID failed");
    }
    rec->visualID = vis;
  }
  rec->config = config;

  for (EGLint version : {3, 2}) {
    const EGLint ctxAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE};
    rec->ctx = eglCreateContext(disp, config, EGL_NO_CONTEXT, ctxAttribs);
    if (rec->ctx != EGL_NO_CONTEXT) {
      rec->clientVersion = version;
      break;
    }
  }
  if (rec->ctx == EGL_NO_CONTEXT) {
    return base::Errorf("eglCreateContext failed: 0x%x", static_cast<unsigned>(eglGetError()));
  }
  rec->surfaceless = hasExtension(exts, "EGL_KHR_surfaceless_context");
  rec->srgb = srgb;
  // Either extension has the same entry point shape; looked up now, so that
  // a driver without them swaps the whole surface with eglSwapBuffers.
  for (const char* name :
       {"EGL_KHR_swap_buffers_with_damage", "EGL_EXT_swap_buffers_with_damage"}) {
    if (!hasExtension(exts, name)) continue;
    bool khr = std::string_view(name).find("KHR") != std::string_view::npos;
    auto fn = reinterpret_cast<Context::EGLContextRecord::swapWithDamageFn>(
        eglGetProcAddress(khr ? "eglSwapBuffersWithDamageKHR" : "eglSwapBuffersWithDamageEXT"));
    if (fn != nullptr) {
      rec->swapWithDamage = fn;
      break;
    }
  }
  c.ctx_ = std::move(rec);
  return c;
}

base::Error Context::CreateSurface(NativeWindow window) {
  if (ctx_ == nullptr) return base::Error("egl: no context");
  const EGLint srgbAttribs[] = {EGL_GL_COLORSPACE_KHR, EGL_GL_COLORSPACE_SRGB_KHR, EGL_NONE};
  const EGLint linearAttribs[] = {EGL_NONE};
  EGLSurface s =
      eglCreateWindowSurface(disp_, ctx_->config, window, ctx_->srgb ? srgbAttribs : linearAttribs);
  if (s == EGL_NO_SURFACE && ctx_->srgb) {
    // The driver refused the sRGB colour space: draw linear, and let the GL
    // backend emulate the encoding.
    ctx_->srgb = false;
    s = eglCreateWindowSurface(disp_, ctx_->config, window, linearAttribs);
  }
  surf_ = s;
  preserved_ = false;
  if (s == EGL_NO_SURFACE) {
    return base::Errorf("newContext: eglCreateWindowSurface failed 0x%x (sRGB=%s)",
                        static_cast<unsigned>(eglGetError()), ctx_->srgb ? "true" : "false");
  }
  preserved_ = preserveContents();
  return {};
}

bool Context::preserveContents() {
  // EGL 1.4, 3.5.6: EGL_BUFFER_PRESERVED may be set only when the
  // configuration's surface type has EGL_SWAP_BEHAVIOR_PRESERVED_BIT, and
  // a driver may still keep its own default; what the surface reports after
  // the request is what holds. Nothing here is an error: the frames are then
  // drawn whole, as on any other surface.
  EGLint types = 0;
  if (ctx_->config == nullptr ||
      eglGetConfigAttrib(disp_, ctx_->config, EGL_SURFACE_TYPE, &types) != EGL_TRUE ||
      (types & EGL_SWAP_BEHAVIOR_PRESERVED_BIT) == 0) {
    return false;
  }
  if (eglSurfaceAttrib(disp_, surf_, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED) != EGL_TRUE) {
    eglGetError();
    return false;
  }
  EGLint behavior = 0;
  return eglQuerySurface(disp_, surf_, EGL_SWAP_BEHAVIOR, &behavior) == EGL_TRUE &&
         behavior == EGL_BUFFER_PRESERVED;
}

base::Error Context::MakeCurrent() {
  // EGL binds the context to the calling OS thread; every thread here is one,
  // so there is nothing to pin.
  if (ctx_ == nullptr) return base::Error("egl: no context");
  if (surf_ == EGL_NO_SURFACE && !ctx_->surfaceless) {
    return base::Error("no surface created yet EGL_KHR_surfaceless_context is not supported");
  }
  if (eglMakeCurrent(disp_, surf_, surf_, ctx_->ctx) != EGL_TRUE) {
    return base::Errorf("eglMakeCurrent error 0x%x", static_cast<unsigned>(eglGetError()));
  }
  return {};
}

void Context::ReleaseCurrent() {
  if (disp_ != EGL_NO_DISPLAY) {
    eglMakeCurrent(disp_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
}

void Context::EnableVSync(bool enable) {
  if (disp_ != EGL_NO_DISPLAY) eglSwapInterval(disp_, enable ? 1 : 0);
}

base::Error Context::Present() {
  if (eglSwapBuffers(disp_, surf_) != EGL_TRUE) {
    return base::Errorf("eglSwapBuffers failed (%x)", static_cast<unsigned>(eglGetError()));
  }
  return {};
}

base::Error Context::PresentDamage(std::span<const image::Rectangle> rects) {
  if (ctx_ == nullptr || ctx_->swapWithDamage == nullptr) return Present();
  EGLint height = 0;
  if (eglQuerySurface(disp_, surf_, EGL_HEIGHT, &height) != EGL_TRUE) {
    eglGetError();
    return Present();
  }
  // Rectangles from the bottom left; none would mean the whole surface, so
  // a frame that changed nothing names one pixel it left as it was.
  std::vector<EGLint>& v = damageScratch_;
  v.clear();
  for (const image::Rectangle& r : rects) {
    if (r.Empty()) continue;
    v.insert(v.end(), {r.Min.X, height - r.Max.Y, r.Dx(), r.Dy()});
  }
  if (v.empty()) v = {0, 0, 1, 1};
  if (ctx_->swapWithDamage(disp_, surf_, v.data(), EGLint(v.size() / 4)) != EGL_TRUE) {
    return base::Errorf("eglSwapBuffersWithDamage failed (%x)",
                        static_cast<unsigned>(eglGetError()));
  }
  return {};
}

void Context::ReleaseSurface() {
  if (surf_ == EGL_NO_SURFACE) return;
  // Let pending rendering into the surface finish before it goes away.
  eglWaitClient();
  ReleaseCurrent();
  eglDestroySurface(disp_, surf_);
  surf_ = EGL_NO_SURFACE;
  preserved_ = false;
}

void Context::Release() {
  ReleaseSurface();
  if (ctx_ != nullptr) {
    if (ctx_->ctx != EGL_NO_CONTEXT) {
      ReleaseCurrent();
      eglDestroyContext(disp_, ctx_->ctx);
    }
    ctx_.reset();
  }
  if (disp_ != EGL_NO_DISPLAY) {
    eglTerminate(disp_);
    disp_ = EGL_NO_DISPLAY;
  }
}

driver::API Context::API() const { return driver::OpenGL{}; }

base::Result<driver::OpenGLRenderTarget> Context::RenderTarget() const {
  return driver::OpenGLRenderTarget{0, Preserved()};
}

}  // namespace toolkit::internal::egl
