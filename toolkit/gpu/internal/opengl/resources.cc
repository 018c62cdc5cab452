// Textures, buffers, shaders, programs and pipelines of the OpenGL ES
// backend, and its binding and draw operations.
#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "toolkit/gpu/internal/opengl/opengl.h"
#include "toolkit/gpu/internal/opengl/resources.h"

namespace toolkit::gpu::internal::opengl {
namespace {

// Reads one pending GL error flag and turns it into an error holding its code; callers run
// discardErrors first so that the flag they read afterwards belongs to their own calls.
base::Error glErr(gl::Functions& f) {
  if (gl::Enum e = f.GetError(); e != GL_NO_ERROR) return base::Errorf("glGetError: %#x", e);
  return {};
}

// Clears one stale error flag left by earlier GL calls, so the next glErr reports only what
// follows.
void discardErrors(gl::Functions& f) { (void)glErr(f); }

// Checks the binding bits in a fixed order, so a binding that sets several bits gets the first
// match: indices and vertices together give GL_ELEMENT_ARRAY_BUFFER. A binding with none of these
// bits is fatal.
gl::Enum bufferTarget(driver::BufferBinding b) {
  if (driver::Has(b, driver::BindingIndices)) return GL_ELEMENT_ARRAY_BUFFER;
  if (driver::Has(b, driver::BindingVertices)) return GL_ARRAY_BUFFER;
  if (driver::Has(b, driver::BindingUniforms)) return GL_UNIFORM_BUFFER;
  if (driver::Has(b, driver::BindingStorageRead) || driver::Has(b, driver::BindingStorageWrite)) {
    return GL_SHADER_STORAGE_BUFFER;
  }
  base::Fatal("unsupported buffer type");
}

gl::Enum filterFor(driver::TextureFilter f) {
  switch (f) {
    case driver::TextureFilter::Nearest:
      return GL_NEAREST;
    case driver::TextureFilter::Linear:
      return GL_LINEAR;
    case driver::TextureFilter::LinearMipmap:
      return GL_LINEAR_MIPMAP_LINEAR;
  }
  base::Fatal("unsupported texture filter");
}

gl::Enum blendFactor(driver::BlendFactor f) {
  switch (f) {
    case driver::BlendFactor::One:
      return GL_ONE;
    case driver::BlendFactor::OneMinusSrcAlpha:
      return GL_ONE_MINUS_SRC_ALPHA;
    case driver::BlendFactor::Zero:
      return GL_ZERO;
    case driver::BlendFactor::DstColor:
      return GL_DST_COLOR;
  }
  base::Fatal("unsupported blend factor");
}

// Returns the number of bits needed to hold v, which is also the mip level count for a largest
// side of v: 300 gives 9 (levels 300, 150, 75, 37, 18, 9, 4, 2, 1), 1 gives 1, and 0 or a negative
// value gives 0.
int bitLength(int v) {
  int n = 0;
  while (v > 0) {
    n++;
    v >>= 1;
  }
  return n;
}

}  // namespace

// Each resource keeps the backend's shared alive flag, so its Release can tell whether the device
// and its GL objects still exist.
GLTexture::GLTexture(Backend* b) : backend(b), alive(b->alive_) {}
GLBuffer::GLBuffer(Backend* b) : backend(b), alive(b->alive_) {}
GLShader::GLShader(Backend* b, gl::Shader s, driver::ShaderSources src)
    : backend(b), alive(b->alive_), obj(s), src(std::move(src)) {}
GLPipeline::GLPipeline(Backend* b) : backend(b), alive(b->alive_) {}

// Textures.

base::Result<std::unique_ptr<driver::Texture>> Backend::NewTexture(driver::TextureFormat format,
                                                                   int width, int height,
                                                                   driver::TextureFilter minFilter,
                                                                   driver::TextureFilter magFilter,
                                                                   driver::BufferBinding bindings) {
  // The switch picks the internal format, format and type for the texture; SRGBA and Float work
  // only when the backend found a triple for them.
  gl::Functions& f = *funcs_;
  discardErrors(f);
  TextureTriple triple;
  switch (format) {
    case driver::TextureFormat::SRGBA:
      if (!srgbaTriple_) return base::Error("unsupported texture format");
      triple = *srgbaTriple_;
      break;
    case driver::TextureFormat::Float:
      if (!floatTriple_) return base::Error("unsupported texture format");
      triple = *floatTriple_;
      break;
    case driver::TextureFormat::RGBA8:
      triple = {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
      break;
    default:
      return base::Error("unsupported texture format");
  }
  auto t = std::make_unique<GLTexture>(this);
  t->obj = f.CreateTexture();
  t->width = width;
  t->height = height;
  t->bindings = bindings;
  t->triple = triple;
  // Binding to unit 0 makes the texture current, so the TexParameteri and storage calls below
  // apply to it.
  glstate_.bindTexture(f, 0, t->obj);
  gl::Enum min = filterFor(minFilter);
  gl::Enum mag = filterFor(magFilter);
  // Mipmaps need immutable storage of every level, from OpenGL ES 3 on.
  t->mipmap = minFilter == driver::TextureFilter::LinearMipmap && (!gles_ || glver_[0] >= 3) &&
              f.glTexStorage2D != nullptr;
  if (minFilter == driver::TextureFilter::LinearMipmap && !t->mipmap) {
    // Without mipmap levels a mipmapping filter leaves the texture
    // incomplete (it samples as black): filter linearly instead.
    min = GL_LINEAR;
  }
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<int>(mag));
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<int>(min));
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Immutable storage reserves every mip level up front: a 300x200 texture gets bitLength(300) = 9
  // levels, which Upload fills with GenerateMipmap.
  if (t->mipmap) {
    f.TexStorage2D(GL_TEXTURE_2D, bitLength(std::max(width, height)), triple.internalFormat, width,
                   height);
  } else {
    f.TexImage2D(GL_TEXTURE_2D, 0, triple.internalFormat, width, height, triple.format, triple.typ);
  }
  // On failure the half-made texture is released here and not returned to the caller.
  if (base::Error err = glErr(f)) {
    t->Release();
    return err;
  }
  return std::unique_ptr<driver::Texture>(std::move(t));
}

// Makes the texture's framebuffer on first use and caches it in fbo and hasFBO; later calls return
// the cached one. Any failure is fatal, and the draw framebuffer bound before the call is bound
// again afterwards.
gl::Framebuffer Backend::ensureFBO(GLTexture* t) {
  if (t->hasFBO) return t->fbo;
  gl::Functions& f = *funcs_;
  gl::Framebuffer prev = glstate_.drawFBO;
  discardErrors(f);
  gl::Framebuffer fb = f.CreateFramebuffer();
  glstate_.bindFramebuffer(f, GL_FRAMEBUFFER, fb);
  if (base::Error err = glErr(f)) {
    glstate_.deleteFramebuffer(f, fb);
    base::Fatal(err.Message());
  }
  // Attaches mip level 0 of the texture as the only colour attachment.
  f.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t->obj, 0);
  gl::Enum st = f.CheckFramebufferStatus(GL_FRAMEBUFFER);
  if (st != GL_FRAMEBUFFER_COMPLETE) {
    glstate_.deleteFramebuffer(f, fb);
    base::Fatalf("incomplete framebuffer, status = 0x%x, err = %d", st,
                 static_cast<int>(f.GetError()));
  }
  t->fbo = fb;
  t->hasFBO = true;
  glstate_.bindFramebuffer(f, GL_FRAMEBUFFER, prev);
  return fb;
}

// Foreign textures own no GL objects and their Release is fatal, so the destructor skips it.
GLTexture::~GLTexture() {
  if (!foreign) Release();
}

// The released flag makes a second call a no-op. The texture's framebuffer, if one was made, goes
// together with it.
void GLTexture::Release() {
  if (foreign) base::Fatal("texture not created by NewTexture");
  if (released) return;
  released = true;
  if (!*alive) return;  // The device went first, and its GL objects with it.
  gl::Functions& f = *backend->funcs_;
  if (hasFBO) backend->glstate_.deleteFramebuffer(f, fbo);
  backend->glstate_.deleteTexture(f, obj);
}

void GLTexture::Upload(image::Point offset, image::Point size, std::span<const std::uint8_t> pixels,
                       int stride) {
  // An empty region uploads nothing. Pixels are 4 bytes each, so a row of size.X pixels needs a
  // stride of at least size.X * 4 bytes.
  if (size.X <= 0 || size.Y <= 0) return;
  if (stride < size.X * 4) {
    base::Fatalf("opengl: stride %d shorter than a row of %d pixels", stride, size.X);
  }
  // GL reads every row but the last at stride bytes apart, and the last one
  // only up to its width.
  std::size_t need = static_cast<std::size_t>(size.Y - 1) * static_cast<std::size_t>(stride) +
                     static_cast<std::size_t>(size.X) * 4;
  // For example, 10x3 pixels with stride 48 need 2 * 48 + 40 = 136 bytes, not 3 * 48.
  if (pixels.size() < need) {
    base::Fatalf("size %zu larger than data %zu", need, pixels.size());
  }
  Backend& b = *backend;
  gl::Functions& f = *b.funcs_;
  b.glstate_.bindTexture(f, 0, obj);
  // Row length in pixels; 0 tells GL that rows are packed at exactly size.X pixels. Stride 48 with
  // width 10 gives 12, while stride 40 gives 10 and becomes 0.
  int rowLength = stride / 4;
  if (rowLength == size.X) rowLength = 0;
  if (rowLength != 0 && b.gles_ && b.glver_[0] < 3) {
    // OpenGL ES 2 has no UNPACK_ROW_LENGTH: send the rows one by one.
    for (int y = 0; y < size.Y; y++) {
      f.TexSubImage2D(GL_TEXTURE_2D, 0, offset.X, offset.Y + y, size.X, 1, triple.format,
                      triple.typ,
                      pixels.subspan(static_cast<std::size_t>(y) * stride,
                                     static_cast<std::size_t>(size.X) * 4));
    }
  } else {
    // Row length is set even when it is 0, which clears a value an earlier upload may have left.
    // OpenGL ES 2 has no such state and always has 0 here.
    if (!b.gles_ || b.glver_[0] >= 3) b.glstate_.pixelStorei(f, GL_UNPACK_ROW_LENGTH, rowLength);
    f.TexSubImage2D(GL_TEXTURE_2D, 0, offset.X, offset.Y, size.X, size.Y, triple.format, triple.typ,
                    pixels.first(need));
  }
  // Every upload rebuilds all mip levels from level 0.
  if (mipmap) f.GenerateMipmap(GL_TEXTURE_2D);
}

// Reads through the texture's framebuffer, which ensureFBO makes on first use, and binds the
// previous draw framebuffer again afterwards. Pixels arrive as 8-bit RGBA, rows stride bytes
// apart.
base::Error GLTexture::ReadPixels(image::Rectangle r, std::span<std::uint8_t> pixels, int stride) {
  if (r.Empty()) return {};
  // Foreign textures skip the format check, since their triple is not filled by NewTexture.
  if (triple.typ != GL_UNSIGNED_BYTE && !foreign) {
    return base::Error("opengl: ReadPixels needs an 8-bit texture");
  }
  std::size_t need = static_cast<std::size_t>(r.Dy() - 1) * static_cast<std::size_t>(stride) +
                     static_cast<std::size_t>(r.Dx()) * 4;
  if (stride < r.Dx() * 4 || pixels.size() < need) {
    return base::Errorf("opengl: ReadPixels: %zu bytes with stride %d cannot hold %dx%d pixels",
                        pixels.size(), stride, r.Dx(), r.Dy());
  }
  Backend& b = *backend;
  gl::Functions& f = *b.funcs_;
  gl::Framebuffer prev = b.glstate_.drawFBO;
  b.glstate_.bindFramebuffer(f, GL_FRAMEBUFFER, b.ensureFBO(this));
  // PACK_ROW_LENGTH exists on desktop GL and on OpenGL ES 3 and later. Elsewhere each row is read
  // with its own call, landing y * stride bytes into pixels.
  bool rowLength = !b.gles_ || b.glver_[0] >= 3;
  if (rowLength) {
    b.glstate_.pixelStorei(f, GL_PACK_ROW_LENGTH, stride / 4 == r.Dx() ? 0 : stride / 4);
    f.ReadPixels(r.Min.X, r.Min.Y, r.Dx(), r.Dy(), GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  } else {
    for (int y = 0; y < r.Dy(); y++) {
      f.ReadPixels(r.Min.X, r.Min.Y + y, r.Dx(), 1, GL_RGBA, GL_UNSIGNED_BYTE,
                   pixels.subspan(static_cast<std::size_t>(y) * stride));
    }
  }
  b.glstate_.bindFramebuffer(f, GL_FRAMEBUFFER, prev);
  // Reports a GL error from the reads, if one is pending.
  return glErr(f);
}

// Buffers.

base::Result<std::unique_ptr<driver::Buffer>> Backend::NewBuffer(driver::BufferBinding typ,
                                                                 int size) {
  gl::Functions& f = *funcs_;
  discardErrors(f);
  auto buf = std::make_unique<GLBuffer>(this);
  buf->typ = typ;
  buf->size = size;
  // A uniform buffer must have no other binding bit, since it has no GL object to bind as anything
  // else. It also never sets hasBuffer, so its Release does nothing.
  if (driver::Has(typ, driver::BindingUniforms)) {
    if (typ != driver::BindingUniforms) {
      return base::Error("uniforms buffers cannot be bound as anything else");
    }
    // Uniform blocks are emulated: the renderer's records live in memory
    // and are sent as individual uniforms at BindUniforms.
    buf->data.assign(static_cast<std::size_t>(size), 0);
    return std::unique_ptr<driver::Buffer>(std::move(buf));
  }
  // glErr is checked right after the buffer is created, before the target is bound or any storage
  // is made.
  buf->obj = f.CreateBuffer();
  buf->hasBuffer = true;
  if (base::Error err = glErr(f)) {
    buf->Release();
    return err;
  }
  gl::Enum target = bufferTarget(typ);
  glstate_.bindBuffer(f, target, buf->obj);
  // An empty data span only allocates size bytes, with undefined contents, for later Upload calls.
  f.BufferData(target, size, GL_DYNAMIC_DRAW, {});
  return std::unique_ptr<driver::Buffer>(std::move(buf));
}

base::Result<std::unique_ptr<driver::Buffer>> Backend::NewImmutableBuffer(
    driver::BufferBinding typ, std::span<const std::uint8_t> data) {
  gl::Functions& f = *funcs_;
  discardErrors(f);
  auto buf = std::make_unique<GLBuffer>(this);
  buf->obj = f.CreateBuffer();
  buf->hasBuffer = true;
  buf->typ = typ;
  // The size is the byte length of data, which becomes the buffer's whole store.
  buf->size = static_cast<int>(data.size());
  gl::Enum target = bufferTarget(typ);
  glstate_.bindBuffer(f, target, buf->obj);
  f.BufferData(target, buf->size, GL_STATIC_DRAW, data);
  // Marks the buffer so that a later Upload is fatal.
  buf->immutable = true;
  if (base::Error err = glErr(f)) {
    buf->Release();
    return err;
  }
  return std::unique_ptr<driver::Buffer>(std::move(buf));
}

// Uniform buffers update only their memory copy; GL buffers are also sent to the driver, always
// starting at offset 0. Data longer than size is fatal, and shorter data updates only the leading
// bytes.
void GLBuffer::Upload(std::span<const std::uint8_t> bytes) {
  if (immutable) base::Fatal("immutable buffer");
  if (bytes.size() > static_cast<std::size_t>(size)) base::Fatal("buffer size overflow");
  // memmove tolerates bytes overlapping the copy. When bytes is the copy itself, nothing is
  // copied.
  if (!data.empty() && bytes.data() != data.data()) {
    std::memmove(data.data(), bytes.data(), std::min(bytes.size(), data.size()));
  }
  if (!hasBuffer) return;
  Backend& b = *backend;
  gl::Functions& f = *b.funcs_;
  gl::Enum target = bufferTarget(typ);
  b.glstate_.bindBuffer(f, target, obj);
  if (bytes.size() == static_cast<std::size_t>(size)) {
    // Re-specifying the whole store lets the driver orphan the old one
    // instead of waiting for draws that still read it.
    f.BufferData(target, size, GL_DYNAMIC_DRAW, bytes);
  } else {
    // A partial upload replaces only the first bytes.size() bytes and keeps the rest of the store.
    f.BufferSubData(target, 0, bytes);
  }
}

// Copies from the memory copy the smaller of the two lengths; bytes of out beyond data.size() are
// left as they were.
base::Error GLBuffer::Download(std::span<std::uint8_t> out) {
  if (hasBuffer) return base::Error("opengl: Download is supported for uniform buffers only");
  std::memcpy(out.data(), data.data(), std::min(out.size(), data.size()));
  return {};
}

// Clearing hasBuffer first makes any later call a no-op, including the one from the destructor.
void GLBuffer::Release() {
  if (!hasBuffer) return;
  hasBuffer = false;
  if (!*alive) return;
  backend->glstate_.deleteBuffer(*backend->funcs_, obj);
}

// Shaders, programs and pipelines.

namespace {

// Chooses the GLSL ES 1.00 source on OpenGL ES and the GLSL 1.50 source on desktop GL.
base::Result<gl::Shader> newShader(gl::Functions& f, bool gles, gl::Enum type,
                                   const driver::ShaderSources& src) {
  return gl::CreateShader(f, type, gles ? src.GLSL100ES : src.GLSL150);
}

}  // namespace

base::Result<std::unique_ptr<driver::VertexShader>> Backend::NewVertexShader(
    const driver::ShaderSources& src) {
  auto s = newShader(*funcs_, gles_, GL_VERTEX_SHADER, src);
  if (!s.ok()) return s.error();
  // The shader keeps a copy of its sources, because NewPipeline reads their inputs, textures and
  // uniforms later.
  return std::unique_ptr<driver::VertexShader>(new GLShader(this, *s, src));
}

base::Result<std::unique_ptr<driver::FragmentShader>> Backend::NewFragmentShader(
    const driver::ShaderSources& src) {
  auto s = newShader(*funcs_, gles_, GL_FRAGMENT_SHADER, src);
  if (!s.ok()) return s.error();
  return std::unique_ptr<driver::FragmentShader>(new GLShader(this, *s, src));
}

// Resetting obj makes a second call a no-op. If the device is already gone, only the handle is
// dropped.
void GLShader::Release() {
  if (!obj.Valid()) return;
  if (*alive) backend->funcs_->DeleteShader(obj);
  obj = {};
}

// Looks up each reflected uniform by name in the linked program. Lookups that come back invalid
// are kept in locs, and update skips them.
void Uniforms::setup(gl::Functions& f, gl::Program p, const driver::UniformsReflection& u) {
  locs.clear();
  for (const driver::UniformLocation& l : u.Locations) {
    locs.push_back({f.GetUniformLocation(p, l.Name), l.Offset, l.Type, l.Size});
  }
  size = u.Size;
}

// Sends each located uniform from the buffer's memory copy to the program currently in use. Every
// entry must be a float vector of 1 to 4 components lying inside the copy.
void Uniforms::update(gl::Functions& f, const GLBuffer& buf) const {
  if (buf.size < size) base::Fatalf("uniform buffer too small, got %d need %d", buf.size, size);
  for (const UniformLocation& u : locs) {
    if (!u.uniform.Valid()) continue;
    // For example, offset 8 with size 3 reads bytes 8 to 19, so the copy needs at least 20 bytes.
    if (u.typ != driver::DataType::Float || u.size < 1 || u.size > 4 || u.offset < 0 ||
        static_cast<std::size_t>(u.offset + u.size * 4) > buf.data.size()) {
      base::Fatal("unsupported uniform data type or size");
    }
    // The floats are copied out with memcpy, which works whatever the alignment of the bytes at
    // offset.
    float v[4];
    std::memcpy(v, buf.data.data() + u.offset, static_cast<std::size_t>(u.size) * 4);
    switch (u.size) {
      case 1:
        f.Uniform1f(u.uniform, v[0]);
        break;
      case 2:
        f.Uniform2f(u.uniform, v[0], v[1]);
        break;
      case 3:
        f.Uniform3f(u.uniform, v[0], v[1], v[2]);
        break;
      case 4:
        f.Uniform4f(u.uniform, v[0], v[1], v[2], v[3]);
        break;
    }
  }
}

base::Result<std::unique_ptr<driver::Pipeline>> Backend::NewPipeline(
    const driver::PipelineDesc& desc) {
  gl::Functions& f = *funcs_;
  // Both shaders must be GLShader objects made by this backend, or the call is fatal.
  auto* vs = dynamic_cast<GLShader*>(desc.VertexShader);
  auto* fs = dynamic_cast<GLShader*>(desc.FragmentShader);
  if (vs == nullptr || fs == nullptr)
    base::Fatal("opengl: pipeline shaders not made by this device");

  gl::Program prog = f.CreateProgram();
  if (!prog.Valid()) return base::Error("opengl: glCreateProgram failed");
  f.AttachShader(prog, vs->obj);
  f.AttachShader(prog, fs->obj);
  // Attribute locations take effect only at link time, so they are bound before LinkProgram, using
  // the locations the vertex shader's sources ask for.
  for (const driver::InputLocation& in : vs->src.Inputs) {
    f.BindAttribLocation(prog, in.Location, in.Name);
  }
  f.LinkProgram(prog);
  // On a failed link the program is deleted, and its info log, trimmed of spaces, becomes the
  // error.
  if (f.GetProgrami(prog, GL_LINK_STATUS) == 0) {
    std::string log = f.GetProgramInfoLog(prog);
    f.DeleteProgram(prog);
    return base::Error("opengl: program link failed: " + std::string(base::TrimSpace(log)));
  }
  auto p = std::make_unique<GLPipeline>(this);
  p->prog.obj = prog;
  // glUniform calls write to the program in use, so the program is made current before each
  // sampler is pointed at its texture unit.
  glstate_.useProgram(f, prog);
  for (const GLShader* s : {vs, fs}) {
    for (const driver::TextureBinding& t : s->src.Textures) {
      gl::Uniform u = f.GetUniformLocation(prog, t.Name);
      if (u.Valid()) f.Uniform1i(u, t.Binding);
    }
  }
  p->prog.vertUniforms.setup(f, prog, vs->src.Uniforms);
  p->prog.fragUniforms.setup(f, prog, fs->src.Uniforms);

  const auto& inputs = vs->src.Inputs;
  const auto& layout = desc.VertexLayout;
  // Returning early here destroys p, and its destructor releases the already linked program.
  if (layout.Inputs.size() != inputs.size()) {
    return base::Errorf("opengl: got %zu inputs, expected %zu", layout.Inputs.size(),
                        inputs.size());
  }
  for (std::size_t i = 0; i < inputs.size(); i++) {
    if (layout.Inputs[i].Size != inputs[i].Size) {
      return base::Errorf("opengl: data size mismatch for \"%s\": got %d expected %d",
                          inputs[i].Name.c_str(), layout.Inputs[i].Size, inputs[i].Size);
    }
  }
  // The vertex inputs and layout are kept for setupVertexArrays, which sets attribute pointers at
  // each draw.
  p->inputs = inputs;
  p->layout = layout;
  p->blend = desc.BlendDesc;
  p->topology = desc.Topology;
  return std::unique_ptr<driver::Pipeline>(std::move(p));
}

// Besides deleting the program, this unbinds the pipeline from the backend if it is bound, so a
// later draw fails on the null check and does not use a deleted program.
void GLPipeline::Release() {
  if (released) return;
  released = true;
  if (!*alive) return;
  if (prog.obj.Valid()) backend->glstate_.deleteProgram(*backend->funcs_, prog.obj);
  if (backend->state_.pipeline == this) backend->state_.pipeline = nullptr;
  prog = {};
}

// Binding and drawing.

void Backend::BindPipeline(driver::Pipeline* pl) {
  // The pipeline must have come from this backend's NewPipeline.
  auto* p = static_cast<GLPipeline*>(pl);
  gl::Functions& f = *funcs_;
  state_.pipeline = p;
  glstate_.useProgram(f, p->prog.obj);
  glstate_.set(f, GL_BLEND, p->blend.Enable);
  gl::Enum src = blendFactor(p->blend.SrcFactor);
  gl::Enum dst = blendFactor(p->blend.DstFactor);
  // Colour and alpha use the same source and destination factors.
  glstate_.setBlendFuncSeparate(f, src, dst, src, dst);
}

// Needs a pipeline already bound, because the uniforms go to its program, which BindPipeline made
// current. The vertex and fragment uniforms both read from the same buffer.
void Backend::BindUniforms(driver::Buffer* b) {
  auto* buf = static_cast<GLBuffer*>(b);
  if (!driver::Has(buf->typ, driver::BindingUniforms)) base::Fatal("not a uniform buffer");
  if (state_.pipeline == nullptr) base::Fatal("opengl: BindUniforms without a bound pipeline");
  const GLProgram& p = state_.pipeline->prog;
  p.vertUniforms.update(*funcs_, *buf);
  p.fragUniforms.update(*funcs_, *buf);
}

// Only records the buffer and offset. Attribute pointers depend on the bound pipeline's layout, so
// setupVertexArrays sets them at draw time.
void Backend::BindVertexBuffer(driver::Buffer* b, int offset) {
  auto* buf = static_cast<GLBuffer*>(b);
  if (!driver::Has(buf->typ, driver::BindingVertices)) base::Fatal("not a vertex buffer");
  state_.buffer.obj = buf->obj;
  state_.buffer.offset = offset;
}

// Unlike vertex buffers, the index buffer is bound to GL at once.
void Backend::BindIndexBuffer(driver::Buffer* b) {
  auto* buf = static_cast<GLBuffer*>(b);
  if (!driver::Has(buf->typ, driver::BindingIndices)) base::Fatal("not an index buffer");
  glstate_.bindBuffer(*funcs_, GL_ELEMENT_ARRAY_BUFFER, buf->obj);
}

// t must have come from this backend.
void Backend::BindTexture(int unit, driver::Texture* t) {
  glstate_.bindTexture(*funcs_, unit, static_cast<GLTexture*>(t)->obj);
}

// Points each of the pipeline's inputs at the recorded vertex buffer, at that buffer's offset plus
// the input's offset. It then enables the locations used and disables the others among locations 0
// to 4: inputs at 0 and 1 enable those two and disable 2, 3 and 4.
void Backend::setupVertexArrays() {
  GLPipeline& p = *state_.pipeline;
  // A pipeline without inputs leaves the attribute arrays as they were.
  if (p.inputs.empty()) return;
  gl::Functions& f = *funcs_;
  std::array<bool, 5> used{};
  for (std::size_t i = 0; i < p.inputs.size(); i++) {
    const driver::InputLocation& in = p.inputs[i];
    const driver::InputDesc& d = p.layout.Inputs[i];
    gl::Enum typ = 0;
    switch (d.Type) {
      case driver::DataType::Float:
        typ = GL_FLOAT;
        break;
      case driver::DataType::Short:
        typ = GL_SHORT;
        break;
      default:
        base::Fatal("unsupported data type");
    }
    // Locations are limited to the five that used tracks and that queryState and restoreState
    // save.
    if (in.Location < 0 || in.Location >= static_cast<int>(used.size())) {
      base::Fatalf("opengl: vertex input location %d out of range", in.Location);
    }
    glstate_.vertexAttribPointer(f, state_.buffer.obj, in.Location, d.Size, typ, false,
                                 p.layout.Stride, state_.buffer.offset + d.Offset);
    used[in.Location] = true;
  }
  for (int i = 0; i < static_cast<int>(used.size()); i++) {
    glstate_.setVertexAttribArray(f, i, used[i]);
  }
}

namespace {

gl::Enum drawMode(driver::Topology t) {
  switch (t) {
    case driver::Topology::TriangleStrip:
      return GL_TRIANGLE_STRIP;
    case driver::Topology::Triangles:
      return GL_TRIANGLES;
  }
  base::Fatal("unsupported draw mode");
}

}  // namespace

// Both draw calls need a pipeline bound. They set up vertex arrays just before drawing, so a
// vertex buffer bound after the pipeline still takes effect.
void Backend::DrawArrays(int first, int count) {
  if (state_.pipeline == nullptr) base::Fatal("opengl: draw without a bound pipeline");
  setupVertexArrays();
  funcs_->DrawArrays(drawMode(state_.pipeline->topology), first, count);
}

void Backend::DrawElements(int first, int count) {
  if (state_.pipeline == nullptr) base::Fatal("opengl: draw without a bound pipeline");
  setupVertexArrays();
  // Indices are 16-bit, so first becomes a byte offset into the index buffer: first 6 gives 12.
  funcs_->DrawElements(drawMode(state_.pipeline->topology), count, GL_UNSIGNED_SHORT, first * 2);
}

}  // namespace toolkit::gpu::internal::opengl
