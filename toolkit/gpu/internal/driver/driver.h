// The GPU device the renderer draws through: the Device interface, its
// resources and the records they exchange, the API values that name a
// graphics API, and NewDevice, which makes a device for an API value through
// the backends registered at program start (the OpenGL ES backend registers
// itself when its library is linked).
//
// A device and its resources are used by one thread, with the device's GL
// context current. Resources are plain objects owned by the caller through
// std::unique_ptr (destroying one releases it), except the output texture
// that BeginFrame returns, which belongs to the device. Release resources
// before the device: once the device is released, releasing a resource does
// nothing (its GL objects went with the device), and using one otherwise is
// a bug.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bitset.h"
#include "base/error.h"
#include "toolkit/image/image.h"
#include "toolkit/internal/f32color/rgba.h"
#include "toolkit/internal/gl/gl.h"

namespace toolkit::gpu::internal::driver {

BASE_BIT_OPS;

// API values. Only OpenGL yields a device on this platform.
struct OpenGL {
  // Asks for OpenGL ES; the backend decides from the version text instead.
  bool ES = false;
  // A foreign context; must be null.
  toolkit::internal::gl::Context Context = nullptr;
  // The GL context is shared with a host that owns other state: the backend
  // then saves the host's state at BeginFrame and restores it at EndFrame.
  bool Shared = false;
};
struct Direct3D11 {
  void* Device = nullptr;
};
struct Metal {
  void* Device = nullptr;
  void* Queue = nullptr;
  std::uintptr_t PixelFormat = 0;
};
struct Vulkan {
  void* PhysDevice = nullptr;
  void* Device = nullptr;
  int QueueFamily = 0;
  int QueueIndex = 0;
  int Format = 0;
};
using API = std::variant<std::monostate, OpenGL, Direct3D11, Metal, Vulkan>;

// What a frame is drawn into: an OpenGLRenderTarget or a Texture of the
// device.
class RenderTarget {
 public:
  virtual ~RenderTarget() = default;
};

// A GL framebuffer of the caller's; 0 is the default framebuffer of the
// current surface.
class OpenGLRenderTarget final : public RenderTarget {
 public:
  explicit OpenGLRenderTarget(std::uint32_t v = 0, bool preserved = false)
      : V(v), Preserved(preserved) {}
  std::uint32_t V = 0;
  // The framebuffer keeps its pixels from one frame to the next: the
  // surface swaps with EGL_BUFFER_PRESERVED and nothing but the frames drawn
  // into it writes it. A renderer may then redraw only what changed.
  bool Preserved = false;
  // What a frame changed, for a present that copies only that: whole, or
  // the rectangles (in pixels of the frame, y down; none when nothing
  // changed).
  struct Damage {
    bool whole = true;
    std::vector<image::Rectangle> rects;
  };
  // When set, Frame leaves there what it changed. Owned by the caller.
  Damage* Changed = nullptr;
};

enum Features : std::uint32_t {
  FeatureTimers = 1,
  FeatureFloatRenderTargets = 2,
  FeatureCompute = 4,  // Never set.
  FeatureSRGB = 8,
  // CopyTexture moves pixels within one framebuffer texture, the frame's
  // output included.
  FeatureCopyWithin = 16,
  // Such a copy costs little beside drawing the same pixels (a GPU's blit,
  // not a software rasteriser's).
  FeatureCheapCopy = 32,
};
constexpr bool EnableBitOps(Features) { return true; }
// True when every feature of f is in set.
inline bool Has(Features set, Features f) { return Contain(set, f); }

struct Caps {
  // Row 0 of a framebuffer is its bottom row (true for OpenGL).
  bool BottomLeftOrigin = false;
  driver::Features Features{};
  int MaxTextureSize = 0;
};

enum class TextureFormat : std::uint8_t {
  SRGBA = 0,   // 8-bit sRGB colour, linear alpha.
  Float = 1,   // Float coverage, one or four channels as probed.
  RGBA8 = 2,   // 8-bit linear RGBA.
  Output = 3,  // The output framebuffer's format; pipelines only.
};

enum class TextureFilter : std::uint8_t {
  Nearest = 0,
  Linear = 1,
  LinearMipmap = 2,  // Linear within and between mipmap levels.
};

enum BufferBinding : std::uint8_t {
  BindingIndices = 1,
  BindingVertices = 2,
  BindingUniforms = 4,
  BindingTexture = 8,
  BindingFramebuffer = 16,
  BindingStorageRead = 32,
  BindingStorageWrite = 64,
};
constexpr bool EnableBitOps(BufferBinding) { return true; }
// True when set has any binding of b.
inline bool Has(BufferBinding set, BufferBinding b) { return (set & b) != 0; }

enum class BlendFactor : std::uint8_t {
  One = 0,
  OneMinusSrcAlpha = 1,
  Zero = 2,
  DstColor = 3,
};

enum class Topology : std::uint8_t {
  TriangleStrip = 0,
  Triangles = 1,
};

enum class LoadAction : std::uint8_t {
  Keep = 0,        // Keep the contents.
  Clear = 1,       // Clear to ClearColor.
  Invalidate = 2,  // The contents may be discarded.
};

struct LoadDesc {
  LoadAction Action = LoadAction::Keep;
  // Linear, premultiplied.
  toolkit::internal::f32color::RGBA ClearColor{};
};

struct BlendDesc {
  bool Enable = false;
  BlendFactor SrcFactor = BlendFactor::One;
  BlendFactor DstFactor = BlendFactor::One;
};

// Shader data types.
enum class DataType : std::uint8_t {
  Float = 0,
  Int = 1,
  Short = 2,
};

struct InputDesc {
  DataType Type = DataType::Float;
  int Size = 0;    // Components.
  int Offset = 0;  // Bytes within a vertex.
};

struct VertexLayout {
  std::vector<InputDesc> Inputs;  // In the order of the vertex shader's inputs.
  int Stride = 0;                 // Bytes per vertex.
};

// One vertex input of a shader.
struct InputLocation {
  std::string Name;
  int Location = 0;
  DataType Type = DataType::Float;
  int Size = 0;  // Components.
};

// A sampler of a shader and the texture unit it reads.
struct TextureBinding {
  std::string Name;
  int Binding = 0;
};

// One member of a shader stage's uniform block.
struct UniformLocation {
  std::string Name;
  DataType Type = DataType::Float;
  int Size = 0;    // Components.
  int Offset = 0;  // Bytes into the block.
};

struct UniformsReflection {
  std::vector<UniformLocation> Locations;
  int Size = 0;  // Bytes of the whole block.
};

// The source record of one shader stage.
struct ShaderSources {
  std::string Name;
  std::string GLSL100ES;  // Used on OpenGL ES.
  std::string GLSL150;    // Desktop OpenGL only.
  std::vector<InputLocation> Inputs;
  UniformsReflection Uniforms;
  std::vector<TextureBinding> Textures;
};

class Buffer {
 public:
  virtual ~Buffer() = default;
  // Reads the contents back; the OpenGL backend has this for uniform buffers
  // only.
  virtual base::Error Download(std::span<std::uint8_t> data) = 0;
  virtual void Release() = 0;
  // At most the buffer's size; the whole size re-specifies the store.
  virtual void Upload(std::span<const std::uint8_t> data) = 0;
};

class Texture : public RenderTarget {
 public:
  // Reads the pixels of r (in the texture's own rows, row 0 at the bottom)
  // as RGBA bytes, rows stride bytes apart. 8-bit formats only; for tests.
  virtual base::Error ReadPixels(image::Rectangle r, std::span<std::uint8_t> pixels,
                                 int stride) = 0;
  virtual void Release() = 0;
  // Writes size pixels at offset from pixels, whose rows are stride bytes
  // apart; pixels must hold (size.Y - 1) * stride + size.X * 4 bytes.
  virtual void Upload(image::Point offset, image::Point size, std::span<const std::uint8_t> pixels,
                      int stride) = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Begin() = 0;
  virtual std::optional<std::chrono::nanoseconds> Duration() = 0;
  virtual void End() = 0;
  virtual void Release() = 0;
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual void Release() = 0;
};
class VertexShader {
 public:
  virtual ~VertexShader() = default;
  virtual void Release() = 0;
};
class FragmentShader {
 public:
  virtual ~FragmentShader() = default;
  virtual void Release() = 0;
};
class Program {
 public:
  virtual ~Program() = default;
  virtual void Release() = 0;
};

struct PipelineDesc {
  driver::VertexShader* VertexShader = nullptr;      // Not owned.
  driver::FragmentShader* FragmentShader = nullptr;  // Not owned.
  driver::VertexLayout VertexLayout;
  driver::BlendDesc BlendDesc;
  TextureFormat PixelFormat = TextureFormat::SRGBA;  // Ignored by the OpenGL backend.
  driver::Topology Topology = driver::Topology::TriangleStrip;
};

// The device. Arguments that are resources are borrowed for the call (or
// until the next bind of the same kind); nothing takes ownership.
class Device {
 public:
  virtual ~Device() = default;

  virtual void BeginCompute() = 0;
  // Starts a frame into target (null: the default framebuffer of the current
  // surface). The returned texture stands for the frame's output and belongs
  // to the device; it stays valid until the next BeginFrame or Release.
  virtual Texture* BeginFrame(RenderTarget* target, bool clear, image::Point viewport) = 0;
  virtual void BeginRenderPass(Texture* t, const LoadDesc& desc) = 0;
  virtual void BindImageTexture(int unit, Texture* t) = 0;
  virtual void BindIndexBuffer(Buffer* b) = 0;
  virtual void BindPipeline(Pipeline* p) = 0;
  virtual void BindProgram(Program* p) = 0;
  virtual void BindStorageBuffer(int binding, Buffer* b) = 0;
  virtual void BindTexture(int unit, Texture* t) = 0;
  // Sends the uniforms of the bound pipeline's program: call after
  // BindPipeline.
  virtual void BindUniforms(Buffer* b) = 0;
  virtual void BindVertexBuffer(Buffer* b, int offset) = 0;
  virtual driver::Caps Caps() = 0;
  // Copies srcRect of src to dst at dstOrigin, in texture (framebuffer)
  // pixels from the origin. With FeatureCopyWithin, src and dst may be the
  // same framebuffer texture, the output of BeginFrame included, and the
  // two areas may overlap: the result is as if src were read whole first.
  // The scissor does not apply.
  virtual void CopyTexture(Texture* dst, image::Point dstOrigin, Texture* src,
                           image::Rectangle srcRect) = 0;
  virtual void DispatchCompute(int x, int y, int z) = 0;
  virtual void DrawArrays(int first, int count) = 0;
  // Draws count 16-bit indices starting at index first.
  virtual void DrawElements(int first, int count) = 0;
  virtual void EndCompute() = 0;
  virtual void EndFrame() = 0;
  virtual void EndRenderPass() = 0;
  virtual bool IsTimeContinuous() = 0;
  virtual base::Result<std::unique_ptr<Buffer>> NewBuffer(BufferBinding typ, int size) = 0;
  virtual base::Result<std::unique_ptr<Program>> NewComputeProgram(const ShaderSources& src) = 0;
  virtual base::Result<std::unique_ptr<FragmentShader>> NewFragmentShader(
      const ShaderSources& src) = 0;
  virtual base::Result<std::unique_ptr<Buffer>> NewImmutableBuffer(
      BufferBinding typ, std::span<const std::uint8_t> data) = 0;
  virtual base::Result<std::unique_ptr<Pipeline>> NewPipeline(const PipelineDesc& desc) = 0;
  virtual base::Result<std::unique_ptr<Texture>> NewTexture(TextureFormat format, int width,
                                                            int height, TextureFilter minFilter,
                                                            TextureFilter magFilter,
                                                            BufferBinding bindings) = 0;
  // Null: this backend has no timers.
  virtual std::unique_ptr<Timer> NewTimer() = 0;
  virtual base::Result<std::unique_ptr<VertexShader>> NewVertexShader(const ShaderSources& src) = 0;
  virtual void PrepareTexture(Texture* t) = 0;
  // Releases the device's own objects; resources made by it must be released
  // first, and the device must not be used afterwards.
  virtual void Release() = 0;
  // Limits clears and draws into the bound framebuffer to r, in framebuffer
  // pixels from the framebuffer's origin (its bottom row when
  // Caps().BottomLeftOrigin); on = false draws everywhere again. A frame
  // starts with it off, and whoever turns it on turns it off before the end
  // of the pass.
  virtual void Scissor(bool on, image::Rectangle r) = 0;
  virtual void Viewport(int x, int y, int width, int height) = 0;
};

// Makes the device for an API value, or "driver: no driver available for the
// API <type>" when no backend serves it.
base::Result<std::unique_ptr<Device>> NewDevice(const API& api);

// The constructor slot of the OpenGL kind; a backend fills it at program
// start.
using OpenGLConstructor = std::function<base::Result<std::unique_ptr<Device>>(const OpenGL&)>;
void RegisterOpenGL(OpenGLConstructor ctor);

// The type name of an API value as errors print it: "driver.Vulkan", or
// "<nil>" for no value.
std::string APITypeName(const API& api);

// Uploads an 8-bit RGBA image at offset: the bytes from the first pixel of
// the image's buffer to the end of its last row's pixels, with its stride.
void UploadImage(Texture* t, image::Point offset, const image::RGBA& img);

}  // namespace toolkit::gpu::internal::driver
