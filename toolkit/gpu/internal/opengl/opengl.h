// The OpenGL ES backend of the GPU device. Linking this package registers it
// with driver::NewDevice for the driver::OpenGL API value.
//
// Everything runs on the thread that has the GL context current. The backend
// keeps a cache of the GL state it has bound and assumes that nothing else
// changes the context between its calls (a shared context resynchronises
// the cache at every BeginFrame instead).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "toolkit/gpu/internal/driver/driver.h"
#include "toolkit/internal/gl/gl.h"

namespace toolkit::gpu::internal::opengl {

namespace gl = toolkit::internal::gl;
namespace driver = gpu::internal::driver;

// The GL formats a texture is allocated with.
struct TextureTriple {
  gl::Enum internalFormat = 0;
  gl::Enum format = 0;
  gl::Enum typ = 0;
  friend bool operator==(const TextureTriple&, const TextureTriple&) = default;
};

// The GL state the backend has bound. Every state change of the backend goes
// through a setter, which calls GL only when the value differs from the
// cached one. It covers texture units 0 and 1, vertex attributes 0 to 4,
// uniform-buffer indices 0 and 1 and storage-buffer indices 0 to 3; an index
// outside these stops the process.
struct GLState {
  struct VertAttrib {
    gl::Buffer obj;
    bool enabled = false;
    int size = 0;
    gl::Enum typ = 0;
    bool normalized = false;
    int stride = 0;
    std::uintptr_t offset = 0;
  };
  struct TexUnits {
    gl::Enum active = 0;
    std::array<gl::Texture, 2> binds{};
  };
  struct Blend {
    bool enable = false;
    gl::Enum srcRGB = 0, dstRGB = 0, srcA = 0, dstA = 0;
  };

  gl::Framebuffer drawFBO, readFBO;
  std::array<VertAttrib, 5> vertAttribs{};
  gl::Program prog;
  TexUnits texUnits;
  gl::Buffer arrayBuf, elemBuf, uniBuf;
  std::array<gl::Buffer, 2> uniBufs{};
  gl::Buffer storeBuf;
  std::array<gl::Buffer, 4> storeBufs{};
  gl::VertexArray vertArray;
  bool srgb = false;
  Blend blend;
  std::array<float, 4> clearColor{};
  std::array<int, 4> viewport{};
  // SCISSOR_TEST and the scissor box (x, y, width, height).
  bool scissor = false;
  std::array<int, 4> scissorBox{};
  int unpackRowLength = 0;
  int packRowLength = 0;

  void bindFramebuffer(gl::Functions& f, gl::Enum target, gl::Framebuffer fb);
  void bindBuffer(gl::Functions& f, gl::Enum target, gl::Buffer b);
  void bindBufferBase(gl::Functions& f, gl::Enum target, int index, gl::Buffer b);
  void bindTexture(gl::Functions& f, int unit, gl::Texture t);
  void activeTexture(gl::Functions& f, gl::Enum unit);
  void bindVertexArray(gl::Functions& f, gl::VertexArray a);
  void useProgram(gl::Functions& f, gl::Program p);
  void setVertexAttribArray(gl::Functions& f, int index, bool on);
  void vertexAttribPointer(gl::Functions& f, gl::Buffer buf, int index, int size, gl::Enum typ,
                           bool normalized, int stride, int offset);
  void pixelStorei(gl::Functions& f, gl::Enum pname, int v);
  void setClearColor(gl::Functions& f, float r, float g, float b, float a);
  void setViewport(gl::Functions& f, int x, int y, int w, int h);
  void setScissor(gl::Functions& f, int x, int y, int w, int h);
  void setBlendFuncSeparate(gl::Functions& f, gl::Enum srcRGB, gl::Enum dstRGB, gl::Enum srcA,
                            gl::Enum dstA);
  void set(gl::Functions& f, gl::Enum cap, bool on);
  void deleteFramebuffer(gl::Functions& f, gl::Framebuffer fb);
  void deleteBuffer(gl::Functions& f, gl::Buffer b);
  void deleteProgram(gl::Functions& f, gl::Program p);
  void deleteVertexArray(gl::Functions& f, gl::VertexArray a);
  void deleteTexture(gl::Functions& f, gl::Texture t);
};

// Renders a frame into an offscreen texture of an sRGB format when the
// output stores linear values, and copies it onto the output through a
// program that applies the sRGB encoding curve.
class SRGBFBO {
 public:
  SRGBFBO(const SRGBFBO&) = delete;
  SRGBFBO& operator=(const SRGBFBO&) = delete;
  ~SRGBFBO();

  // Allocates the texture for size when it changed. A failure leaves no size
  // recorded, so the next call tries again.
  base::Error Refresh(image::Point size);
  // Brings the contents of the bound framebuffer (sRGB-encoded values
  // stored linearly) into the texture, decoded, for a frame that draws over
  // them; leaves the emulation framebuffer bound.
  void Load();
  // Draws the texture onto the bound framebuffer with the current viewport
  // and blending; leaves the emulation framebuffer bound.
  void Blit();
  void Release();
  gl::Framebuffer Framebuffer() const { return fbo_; }
  const TextureTriple& Format() const { return format_; }

 private:
  friend base::Result<std::unique_ptr<SRGBFBO>> NewSRGBFBO(gl::Functions& f, GLState& state);
  SRGBFBO(gl::Functions& f, GLState& state) : c_(&f), state_(&state) {}

  gl::Functions* c_;
  GLState* state_;
  image::Point viewport_;
  gl::Framebuffer fbo_;
  gl::Texture tex_;
  bool blitted_ = false;
  gl::Buffer quad_;
  gl::Program prog_;
  TextureTriple format_;
  // Load's copy of the output, as it stands, and the program decoding it.
  gl::Texture copy_;
  gl::Enum copyFormat_ = 0;
  image::Point copySize_;
  gl::Program decodeProg_;

  void ensureQuad();
  void drawQuad(gl::Program prog, gl::Texture tex);
};

base::Result<std::unique_ptr<SRGBFBO>> NewSRGBFBO(gl::Functions& f, GLState& state);

class Backend;

// Makes the device on the current GL context: loads the GL library, reads
// the version and probes the formats.
base::Result<std::unique_ptr<Backend>> NewBackend(const driver::OpenGL& api);

// Registers NewBackend for driver::OpenGL; also done at program start when
// this package is linked whole (the toolkit_gpu_internal_opengl target).
void Register();

class Backend final : public driver::Device {
 public:
  ~Backend() override;

  void BeginCompute() override;
  driver::Texture* BeginFrame(driver::RenderTarget* target, bool clear,
                              image::Point viewport) override;
  void BeginRenderPass(driver::Texture* t, const driver::LoadDesc& desc) override;
  void BindImageTexture(int unit, driver::Texture* t) override;
  void BindIndexBuffer(driver::Buffer* b) override;
  void BindPipeline(driver::Pipeline* p) override;
  void BindProgram(driver::Program* p) override;
  void BindStorageBuffer(int binding, driver::Buffer* b) override;
  void BindTexture(int unit, driver::Texture* t) override;
  void BindUniforms(driver::Buffer* b) override;
  void BindVertexBuffer(driver::Buffer* b, int offset) override;
  driver::Caps Caps() override { return feats_; }
  void CopyTexture(driver::Texture* dst, image::Point dstOrigin, driver::Texture* src,
                   image::Rectangle srcRect) override;
  void DispatchCompute(int x, int y, int z) override;
  void DrawArrays(int first, int count) override;
  void DrawElements(int first, int count) override;
  void EndCompute() override;
  void EndFrame() override;
  void EndRenderPass() override {}
  bool IsTimeContinuous() override { return false; }
  base::Result<std::unique_ptr<driver::Buffer>> NewBuffer(driver::BufferBinding typ,
                                                          int size) override;
  base::Result<std::unique_ptr<driver::Program>> NewComputeProgram(
      const driver::ShaderSources& src) override;
  base::Result<std::unique_ptr<driver::FragmentShader>> NewFragmentShader(
      const driver::ShaderSources& src) override;
  base::Result<std::unique_ptr<driver::Buffer>> NewImmutableBuffer(
      driver::BufferBinding typ, std::span<const std::uint8_t> data) override;
  base::Result<std::unique_ptr<driver::Pipeline>> NewPipeline(
      const driver::PipelineDesc& desc) override;
  base::Result<std::unique_ptr<driver::Texture>> NewTexture(
      driver::TextureFormat format, int width, int height, driver::TextureFilter minFilter,
      driver::TextureFilter magFilter, driver::BufferBinding bindings) override;
  std::unique_ptr<driver::Timer> NewTimer() override { return nullptr; }
  base::Result<std::unique_ptr<driver::VertexShader>> NewVertexShader(
      const driver::ShaderSources& src) override;
  void PrepareTexture(driver::Texture*) override {}
  void Release() override;
  void Scissor(bool on, image::Rectangle r) override;
  void Viewport(int x, int y, int width, int height) override;

  // For tests: the function table (its slots may be wrapped), the state
  // cache, and whether the current frame is drawn through the emulation
  // framebuffer.
  gl::Functions& Funcs() { return *funcs_; }
  GLState& State() { return glstate_; }
  bool EmulatingSRGB() const { return sRGBFBO_ != nullptr; }
  gl::Version GLVersion() const { return {glver_[0], glver_[1], gles_}; }
  const std::optional<TextureTriple>& FloatTriple() const { return floatTriple_; }

 private:
  friend base::Result<std::unique_ptr<Backend>> NewBackend(const driver::OpenGL& api);
  friend class GLTexture;
  friend class GLBuffer;
  friend class GLShader;
  friend class GLPipeline;
  Backend() = default;

  GLState queryState();
  void restoreState(const GLState& s);
  gl::Framebuffer ensureFBO(class GLTexture* t);
  void setupVertexArrays();
  // Whether the framebuffer bound to FRAMEBUFFER stores sRGB-encoded values.
  bool outputIsSRGB(bool defaultFramebuffer);

  std::unique_ptr<gl::Functions> funcs_;
  bool clear_ = false;
  GLState glstate_;
  struct {
    class GLPipeline* pipeline = nullptr;
    struct {
      gl::Buffer obj;
      int offset = 0;
    } buffer;
  } state_;
  GLState savedState_;
  bool sharedCtx_ = false;
  std::array<int, 2> glver_{};
  bool gles_ = false;
  driver::Caps feats_;
  std::optional<TextureTriple> floatTriple_;
  std::optional<TextureTriple> srgbaTriple_;
  gl::Framebuffer outputFBO_;
  std::unique_ptr<SRGBFBO> sRGBFBO_;
  // Whether the frame's pixels are stored sRGB-encoded (in the output or in
  // the emulation's texture).
  bool outputSRGB_ = false;
  // What CopyTexture copies through.
  std::unique_ptr<class GLTexture> scratch_;
  driver::TextureFormat scratchFormat_ = driver::TextureFormat::RGBA8;
  gl::VertexArray vertArray_;
  // Shared with every resource made: false once the device is released.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The record BeginFrame returns for the frame's output; reused every frame.
  std::unique_ptr<class GLTexture> outputTex_;
};

// The float render-target format for coverage: the first this context can
// complete a framebuffer with, of 32-bit red (OpenGL ES 3 with
// GL_EXT_color_buffer_float and GL_EXT_float_blend), 16-bit red (ES 3), then
// the ES 2 extension formats; the failure lists every attempt.
base::Result<TextureTriple> FloatTripleFor(gl::Functions& f, int major,
                                           const std::vector<std::string>& exts);

}  // namespace toolkit::gpu::internal::opengl
