// The backend's resource records: textures with their lazily made
// framebuffers, buffers (uniform buffers live in memory), shaders and
// pipelines. Private to the package; the renderer sees the driver interfaces.
#pragma once

#include <vector>

#include "toolkit/gpu/internal/opengl/opengl.h"

namespace toolkit::gpu::internal::opengl {

class GLTexture final : public driver::Texture {
 public:
  explicit GLTexture(Backend* b);
  ~GLTexture() override;
  base::Error ReadPixels(image::Rectangle r, std::span<std::uint8_t> pixels, int stride) override;
  void Release() override;
  void Upload(image::Point offset, image::Point size, std::span<const std::uint8_t> pixels,
              int stride) override;

  Backend* backend;
  // False once the device is released: the GL objects went with it, and
  // backend may be gone.
  std::shared_ptr<const bool> alive;
  gl::Texture obj;
  gl::Framebuffer fbo;
  bool hasFBO = false;
  TextureTriple triple;
  int width = 0, height = 0;
  bool mipmap = false;
  driver::BufferBinding bindings{};
  // Stands for the frame's output (or emulation) framebuffer and owns no
  // GL object: made by BeginFrame, never released by the caller.
  bool foreign = false;
  bool released = false;
};

class GLBuffer final : public driver::Buffer {
 public:
  explicit GLBuffer(Backend* b);
  ~GLBuffer() override { Release(); }
  base::Error Download(std::span<std::uint8_t> data) override;
  void Release() override;
  void Upload(std::span<const std::uint8_t> data) override;

  Backend* backend;
  // False once the device is released: the GL objects went with it, and
  // backend may be gone.
  std::shared_ptr<const bool> alive;
  bool hasBuffer = false;
  gl::Buffer obj;
  driver::BufferBinding typ{};
  int size = 0;
  bool immutable = false;
  // The in-memory copy of a uniform buffer, size bytes; empty otherwise.
  std::vector<std::uint8_t> data;
};

class GLShader final : public driver::VertexShader, public driver::FragmentShader {
 public:
  GLShader(Backend* b, gl::Shader s, driver::ShaderSources src);
  ~GLShader() override { Release(); }
  void Release() override;

  Backend* backend;
  // False once the device is released: the GL objects went with it, and
  // backend may be gone.
  std::shared_ptr<const bool> alive;
  gl::Shader obj;
  driver::ShaderSources src;
};

struct UniformLocation {
  gl::Uniform uniform;
  int offset = 0;
  driver::DataType typ = driver::DataType::Float;
  int size = 0;
};

struct Uniforms {
  std::vector<UniformLocation> locs;
  int size = 0;

  void setup(gl::Functions& f, gl::Program p, const driver::UniformsReflection& u);
  void update(gl::Functions& f, const GLBuffer& buf) const;
};

struct GLProgram {
  gl::Program obj;
  Uniforms vertUniforms, fragUniforms;
};

class GLPipeline final : public driver::Pipeline {
 public:
  explicit GLPipeline(Backend* b);
  ~GLPipeline() override { Release(); }
  void Release() override;

  Backend* backend;
  // False once the device is released: the GL objects went with it, and
  // backend may be gone.
  std::shared_ptr<const bool> alive;
  GLProgram prog;
  std::vector<driver::InputLocation> inputs;
  driver::VertexLayout layout;
  driver::BlendDesc blend;
  driver::Topology topology{};
  bool released = false;
};

}  // namespace toolkit::gpu::internal::opengl
