// Construction with its feature probes, the frame begin and end, render
// passes and release of the OpenGL ES backend.
#include "toolkit/gpu/internal/opengl/opengl.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "toolkit/gpu/internal/opengl/resources.h"

namespace toolkit::gpu::internal::opengl {
namespace {

constexpr gl::Enum kFramebufferSRGB = 0x8DB9;  // Desktop OpenGL only.
constexpr gl::Enum kSRGBAlphaEXT = 0x8C42;     // GL_EXT_sRGB.
constexpr gl::Enum kHalfFloatOES = 0x8D61;     // GL_OES_texture_half_float.

bool contains(const std::vector<std::string>& exts, std::string_view name) {
  return std::find(exts.begin(), exts.end(), name) != exts.end();
}

// The readable name of a value's dynamic type, for messages.
std::string typeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string s = status == 0 && name != nullptr ? name : t.name();
  std::free(name);
  return s;
}

}  // namespace

base::Result<TextureTriple> FloatTripleFor(gl::Functions& f, int major,
                                           const std::vector<std::string>& exts) {
  std::vector<TextureTriple> candidates;
  // Coverage adds up thousands of segment areas per pixel for long paths:
  // 32-bit floats where the context can render to them and blend them, 16
  // bits otherwise.
  if (major >= 3 && contains(exts, "GL_EXT_color_buffer_float") &&
      contains(exts, "GL_EXT_float_blend")) {
    candidates.push_back({GL_R32F, GL_RED, GL_FLOAT});
  }
  if (major >= 3) candidates.push_back({GL_R16F, GL_RED, GL_HALF_FLOAT});
  if (contains(exts, "GL_OES_texture_half_float") ||
      contains(exts, "GL_EXT_color_buffer_half_float")) {
    candidates.push_back({GL_LUMINANCE, GL_LUMINANCE, kHalfFloatOES});
    candidates.push_back({GL_RGBA, GL_RGBA, kHalfFloatOES});
  }
  if (contains(exts, "GL_OES_texture_float") || contains(exts, "GL_EXT_color_buffer_float")) {
    candidates.push_back({GL_RGBA, GL_RGBA, GL_FLOAT});
  }

  gl::Texture tex = f.CreateTexture();
  gl::Texture prevTex{static_cast<std::uint32_t>(f.GetBinding(GL_TEXTURE_BINDING_2D))};
  f.BindTexture(GL_TEXTURE_2D, tex);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl::Framebuffer fbo = f.CreateFramebuffer();
  gl::Framebuffer prevFBO{static_cast<std::uint32_t>(f.GetBinding(GL_FRAMEBUFFER_BINDING))};
  f.BindFramebuffer(GL_FRAMEBUFFER, fbo);

  std::optional<TextureTriple> found;
  std::string attempts;
  for (const TextureTriple& c : candidates) {
    f.TexImage2D(GL_TEXTURE_2D, 0, c.internalFormat, 256, 256, c.format, c.typ);
    f.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    gl::Enum st = f.CheckFramebufferStatus(GL_FRAMEBUFFER);
    if (st == GL_FRAMEBUFFER_COMPLETE) {
      found = c;
      break;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "(0x%x, 0x%x, 0x%x): 0x%x", c.internalFormat, c.format, c.typ,
                  st);
    if (!attempts.empty()) attempts += ' ';
    attempts += buf;
  }
  // An unsupported candidate may leave a GL error behind; it is the probe's,
  // not the caller's.
  while (f.GetError() != GL_NO_ERROR) {
  }
  f.BindFramebuffer(GL_FRAMEBUFFER, prevFBO);
  f.DeleteFramebuffer(fbo);
  f.BindTexture(GL_TEXTURE_2D, prevTex);
  f.DeleteTexture(tex);
  if (!found) {
    return base::Error("floating point fbos not supported (attempted [" + attempts + "])");
  }
  return *found;
}

base::Result<std::unique_ptr<Backend>> NewBackend(const driver::OpenGL& api) {
  auto funcs = gl::NewFunctions(api.Context, api.ES);
  if (!funcs.ok()) return funcs.error();
  std::unique_ptr<Backend> b(new Backend());
  b->funcs_ = std::move(funcs).value();
  gl::Functions& f = *b->funcs_;

  auto exts = gl::SplitExtensions(f.GetString(GL_EXTENSIONS));
  auto ver = gl::ParseGLVersion(f.GetString(GL_VERSION));
  if (!ver.ok()) return ver.error();
  b->glver_ = {ver->Major, ver->Minor};
  b->gles_ = ver->ES;
  if (b->gles_ && ver->Major < 3) {
    // NOTE: the GL library exports the OpenGL ES 3 entry points whatever the
    // context's version, and an ES 2 context answers glInvalidateFramebuffer
    // with GL_INVALID_OPERATION, which later error checks would take for
    // their own. Invalidation is only a hint: go without it.
    f.glInvalidateFramebuffer = nullptr;
  }

  auto floatTriple = FloatTripleFor(f, ver->Major, exts);
  if (floatTriple.ok()) b->floatTriple_ = *floatTriple;
  if (ver->Major >= 3) {
    b->srgbaTriple_ = TextureTriple{GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
  } else if (contains(exts, "GL_EXT_sRGB")) {
    b->srgbaTriple_ = TextureTriple{kSRGBAlphaEXT, kSRGBAlphaEXT, GL_UNSIGNED_BYTE};
  }

  b->feats_.BottomLeftOrigin = true;
  if (b->srgbaTriple_) b->feats_.Features |= driver::FeatureSRGB;
  if (b->floatTriple_) b->feats_.Features |= driver::FeatureFloatRenderTargets;
  if (contains(exts, "GL_EXT_disjoint_timer_query_webgl2") ||
      contains(exts, "GL_EXT_disjoint_timer_query")) {
    b->feats_.Features |= driver::FeatureTimers;
  }
  if ((!b->gles_ || ver->Major >= 3) && f.glBlitFramebuffer != nullptr) {
    b->feats_.Features |= driver::FeatureCopyWithin;
    // A software rasteriser copies through a draw of its own (measured on
    // llvmpipe: moving the list area costs twice redrawing it).
    std::string renderer = f.GetString(0x1F01);  // GL_RENDERER
    bool software = renderer.find("llvmpipe") != std::string::npos ||
                    renderer.find("softpipe") != std::string::npos ||
                    renderer.find("swrast") != std::string::npos;
    if (!software) b->feats_.Features |= driver::FeatureCheapCopy;
  }
  b->feats_.MaxTextureSize = f.GetInteger(GL_MAX_TEXTURE_SIZE);

  b->sharedCtx_ = api.Shared;
  if (!b->sharedCtx_) b->glstate_ = b->queryState();
  b->outputTex_ = std::make_unique<GLTexture>(b.get());
  b->outputTex_->foreign = true;
  return b;
}

void Register() {
  driver::RegisterOpenGL(
      [](const driver::OpenGL& api) -> base::Result<std::unique_ptr<driver::Device>> {
        auto b = NewBackend(api);
        if (!b.ok()) return b.error();
        return std::unique_ptr<driver::Device>(std::move(b).value());
      });
}

Backend::~Backend() { Release(); }

bool Backend::outputIsSRGB(bool defaultFramebuffer) {
  gl::Functions& f = *funcs_;
  if (glver_[0] < 3) return false;
  // A query that fails (GL error, or no colour attachment) decides nothing:
  // the output then counts as linear and the encoding is emulated, the one
  // path that is right for every linear output.
  while (f.GetError() != GL_NO_ERROR) {
  }
  gl::Enum attachment = defaultFramebuffer ? GL_BACK : GL_COLOR_ATTACHMENT0;
  int enc = f.GetFramebufferAttachmentParameteri(GL_FRAMEBUFFER, attachment,
                                                 GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING);
  if (f.GetError() != GL_NO_ERROR) return false;
  return enc == GL_SRGB;
}

driver::Texture* Backend::BeginFrame(driver::RenderTarget* target, bool clear,
                                     image::Point viewport) {
  gl::Functions& f = *funcs_;
  clear_ = clear;
  if (sharedCtx_) {
    savedState_ = queryState();
    glstate_ = savedState_;
  }
  state_.pipeline = nullptr;
  state_.buffer = {};
  // Every frame starts drawing everywhere: the emulation's load below and
  // the offscreen passes must not be cut to a scissor left behind.
  glstate_.set(f, GL_SCISSOR_TEST, false);

  gl::Framebuffer out;
  if (target == nullptr) {
    out = {};
  } else if (auto* rt = dynamic_cast<driver::OpenGLRenderTarget*>(target)) {
    out = gl::Framebuffer{rt->V};
  } else if (auto* t = dynamic_cast<GLTexture*>(target)) {
    out = ensureFBO(t);
  } else {
    base::Fatalf("opengl: invalid render target type: %s", typeName(typeid(*target)).c_str());
  }
  outputFBO_ = out;
  glstate_.bindFramebuffer(f, GL_FRAMEBUFFER, out);

  gl::Framebuffer drawInto = out;
  // A window's pixels are sRGB-encoded: in its framebuffer, or else in the
  // emulation's texture; a texture's are what its format says.
  outputSRGB_ = true;
  if (auto* t = dynamic_cast<GLTexture*>(target)) {
    outputSRGB_ = srgbaTriple_ && t->triple.internalFormat == srgbaTriple_->internalFormat;
  }
  if (gles_) {
    bool srgbOutput = outputIsSRGB(!out.Valid());
    if (srgbOutput || (viewport.X == 0 && viewport.Y == 0)) {
      if (sRGBFBO_) {
        sRGBFBO_->Release();
        sRGBFBO_.reset();
      }
    } else {
      if (!sRGBFBO_) {
        sRGBFBO_ = NewSRGBFBO(f, glstate_).value();
      }
      if (base::Error err = sRGBFBO_->Refresh(viewport)) base::Fatal(err.Message());
      drawInto = sRGBFBO_->Framebuffer();
    }
  } else {
    glstate_.set(f, kFramebufferSRGB, true);
    if (!vertArray_.Valid()) vertArray_ = f.CreateVertexArray();
    glstate_.bindVertexArray(f, vertArray_);
  }
  // A frame without a clear draws over the output's contents: under the
  // emulation they come in decoded, so that the frame blends in linear light
  // and its copy back replaces the output.
  if (sRGBFBO_ && !clear) {
    glstate_.bindFramebuffer(f, GL_FRAMEBUFFER, out);
    sRGBFBO_->Load();
  }
  glstate_.bindFramebuffer(f, GL_FRAMEBUFFER, drawInto);
  GLTexture& t = *outputTex_;
  t.fbo = drawInto;
  t.hasFBO = true;
  t.width = viewport.X;
  t.height = viewport.Y;
  return &t;
}

void Backend::EndFrame() {
  gl::Functions& f = *funcs_;
  glstate_.set(f, GL_SCISSOR_TEST, false);
  if (sRGBFBO_) {
    // The texture holds the whole frame, cleared or loaded: it replaces the
    // output.
    glstate_.bindFramebuffer(f, GL_FRAMEBUFFER, outputFBO_);
    glstate_.set(f, GL_BLEND, false);
    sRGBFBO_->Blit();
  }
  if (sharedCtx_) restoreState(savedState_);
}

void Backend::BeginRenderPass(driver::Texture* tex, const driver::LoadDesc& desc) {
  gl::Functions& f = *funcs_;
  auto* t = static_cast<GLTexture*>(tex);
  glstate_.bindFramebuffer(f, GL_FRAMEBUFFER, ensureFBO(t));
  switch (desc.Action) {
    case driver::LoadAction::Clear: {
      const auto& c = desc.ClearColor;
      glstate_.setClearColor(f, c.R, c.G, c.B, c.A);
      f.Clear(GL_COLOR_BUFFER_BIT);
      break;
    }
    case driver::LoadAction::Invalidate:
      f.InvalidateFramebuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
      break;
    case driver::LoadAction::Keep:
      break;
  }
}

void Backend::Scissor(bool on, image::Rectangle r) {
  gl::Functions& f = *funcs_;
  if (on) glstate_.setScissor(f, r.Min.X, r.Min.Y, r.Dx(), r.Dy());
  glstate_.set(f, GL_SCISSOR_TEST, on);
}

void Backend::Viewport(int x, int y, int width, int height) {
  glstate_.setViewport(*funcs_, x, y, width, height);
}

void Backend::Release() {
  if (funcs_ == nullptr) return;
  *alive_ = false;
  if (sRGBFBO_) {
    sRGBFBO_->Release();
    sRGBFBO_.reset();
  }
  if (vertArray_.Valid()) glstate_.deleteVertexArray(*funcs_, vertArray_);
  scratch_.reset();
  outputTex_.reset();
  // The table goes last: resources released after this find it gone and
  // leave their GL objects to the context's destruction.
  funcs_.reset();
  glstate_ = {};
  savedState_ = {};
  state_.pipeline = nullptr;
  state_.buffer = {};
  floatTriple_.reset();
  srgbaTriple_.reset();
  feats_ = {};
}

void Backend::CopyTexture(driver::Texture* dst, image::Point dstOrigin, driver::Texture* src,
                          image::Rectangle srcRect) {
  if (!driver::Has(feats_.Features, driver::FeatureCopyWithin) || dst != src) {
    base::Fatal("opengl: texture copies are supported only within one framebuffer");
  }
  if (srcRect.Empty()) return;
  gl::Functions& f = *funcs_;
  gl::Framebuffer fb = ensureFBO(static_cast<GLTexture*>(dst));
  // OpenGL ES refuses a blit within one buffer: the pixels go through a
  // scratch target of the same encoding, so that both blits copy them as
  // they stand.
  image::Point size = srcRect.Size();
  driver::TextureFormat format =
      outputSRGB_ ? driver::TextureFormat::SRGBA : driver::TextureFormat::RGBA8;
  if (!scratch_ || scratchFormat_ != format || scratch_->width < size.X ||
      scratch_->height < size.Y) {
    scratch_.reset();
    image::Point want{std::max(size.X, scratch_ ? scratch_->width : 0),
                      std::max(size.Y, scratch_ ? scratch_->height : 0)};
    auto t = NewTexture(format, want.X, want.Y, driver::TextureFilter::Nearest,
                        driver::TextureFilter::Nearest, driver::BindingFramebuffer);
    if (!t.ok()) base::Fatal(t.error().Message());
    scratch_.reset(static_cast<GLTexture*>(t.value().release()));
    scratchFormat_ = format;
  }
  gl::Framebuffer tmp = ensureFBO(scratch_.get());
  bool scissor = glstate_.scissor;
  glstate_.set(f, GL_SCISSOR_TEST, false);
  glstate_.bindFramebuffer(f, GL_READ_FRAMEBUFFER, fb);
  glstate_.bindFramebuffer(f, GL_DRAW_FRAMEBUFFER, tmp);
  f.BlitFramebuffer(srcRect.Min.X, srcRect.Min.Y, srcRect.Max.X, srcRect.Max.Y, 0, 0, size.X,
                    size.Y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glstate_.bindFramebuffer(f, GL_READ_FRAMEBUFFER, tmp);
  glstate_.bindFramebuffer(f, GL_DRAW_FRAMEBUFFER, fb);
  f.BlitFramebuffer(0, 0, size.X, size.Y, dstOrigin.X, dstOrigin.Y, dstOrigin.X + size.X,
                    dstOrigin.Y + size.Y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glstate_.bindFramebuffer(f, GL_FRAMEBUFFER, fb);
  glstate_.set(f, GL_SCISSOR_TEST, scissor);
}

// Compute programs, storage and image bindings and timers are part of the
// device interface only; nothing on this platform uses them.
void Backend::BeginCompute() { base::Fatal("opengl: compute is not supported"); }
void Backend::EndCompute() { base::Fatal("opengl: compute is not supported"); }
void Backend::DispatchCompute(int, int, int) { base::Fatal("opengl: compute is not supported"); }
void Backend::BindImageTexture(int, driver::Texture*) {
  base::Fatal("opengl: image textures are not supported");
}
void Backend::BindProgram(driver::Program*) { base::Fatal("opengl: compute is not supported"); }
void Backend::BindStorageBuffer(int, driver::Buffer*) {
  base::Fatal("opengl: storage buffers are not supported");
}
base::Result<std::unique_ptr<driver::Program>> Backend::NewComputeProgram(
    const driver::ShaderSources&) {
  return base::Error("opengl: compute programs are not supported");
}

namespace {

// Registers the backend when the package's objects are linked in whole (the
// toolkit_gpu_internal_opengl target does that), as any program using the
// renderer does.
const bool kRegistered = (Register(), true);

}  // namespace

}  // namespace toolkit::gpu::internal::opengl
