/*
 * Loads the OpenGL ES entry points from shared libraries and wraps them in Functions, a table of
 * raw function pointers with typed methods over handle structs and plain ints. LoadFunctions opens
 * whichever listed libraries can be opened, then load resolves every required name across those
 * handles, plus each optional name with its fallback. Single values pass to and from GL through
 * the member scratch arrays uints_, ints_ and floats_, so calls on one Functions must not overlap.
 * CreateShader and CreateProgram build compile and link on top of the wrappers and clean up on
 * failure. ParseGLVersion and SplitExtensions interpret strings that the driver reports.
 */
#include "toolkit/internal/gl/gl.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/strings.h"

namespace toolkit::internal::gl {
namespace {

// Handles are searched in the order given, so the first library exporting a name supplies it.
void* lookup(const std::vector<void*>& handles, const char* name) {
  for (void* h : handles) {
    if (void* p = dlsym(h, name)) return p;
  }
  return nullptr;
}

// An optional entry point reached while the library lacks it: the caller
// should have checked the context's version first, so this is an internal
// error, reported by name rather than by a jump through a null pointer.
[[noreturn]] void missing(const char* name) {
  base::Fatalf("gl: %s is not available in this OpenGL ES library", name);
}

const void* dataOrNull(std::span<const std::uint8_t> data) {
  // An empty span becomes a null pointer. For BufferData that allocates size bytes without copying
  // anything.
  return data.empty() ? nullptr : data.data();
}

const void* offsetPointer(int offset) {
  // Offsets into the bound buffer travel as pointer values, as the GL vertex and index calls
  // expect.
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(offset));
}

}  // namespace

base::Error Functions::load(const std::vector<void*>& handles) {
  base::Error err;
#define KM_GL_LOAD(name, ret, params)                              \
  name = reinterpret_cast<decltype(name)>(lookup(handles, #name)); \
  if (name == nullptr) err = base::Errorf("gl: failed to load symbol \"%s\"", #name);
  // A missing required name overwrites err, so only the last missing one is reported. Every slot
  // is still looked up, and the whole load fails.
  KM_GL_REQUIRED_ENTRY_POINTS(KM_GL_LOAD)
#undef KM_GL_LOAD
#define KM_GL_LOAD_OPT(name, fallback, ret, params)                                               \
  name = reinterpret_cast<decltype(name)>(lookup(handles, #name));                                \
  if (name == nullptr && (fallback) != nullptr) {                                                 \
    name = reinterpret_cast<decltype(name)>(lookup(handles, static_cast<const char*>(fallback))); \
  }
  KM_GL_OPTIONAL_ENTRY_POINTS(KM_GL_LOAD_OPT)
#undef KM_GL_LOAD_OPT
  return err;
}

base::Result<std::unique_ptr<Functions>> LoadFunctions(std::span<const char* const> libraries) {
  std::vector<void*> handles;
  for (const char* name : libraries) {
    // The handles stay open for the life of the process: GL entry points may
    // be cached anywhere, and unloading a driver is never safe.
    if (void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL)) handles.push_back(h);
  }
  if (handles.empty()) {
    // Only when none opened is an error built, naming every library tried, quoted and
    // space-separated.
    std::string tried;
    for (const char* name : libraries) {
      if (!tried.empty()) tried += ' ';
      tried += '"';
      tried += name;
      tried += '"';
    }
    return base::Errorf("gl: no OpenGL implementation could be loaded (tried [%s])", tried.c_str());
  }
  auto f = std::make_unique<Functions>();
  if (base::Error err = f->load(handles)) return err;
  return f;
}

base::Result<std::unique_ptr<Functions>> NewFunctions(Context ctx, bool forceES) {
  (void)forceES;
  // Only a null context is accepted, and forceES has no effect.
  if (ctx != nullptr) base::Fatal("non-nil context");
  return LoadFunctions(kLibraryNames);
}

Buffer Functions::CreateBuffer() {
  // Clearing the slot first makes a generation call that writes nothing return handle 0 rather
  // than a stale name.
  uints_[0] = 0;
  glGenBuffers(1, uints_.data());
  return Buffer{uints_[0]};
}
Framebuffer Functions::CreateFramebuffer() {
  uints_[0] = 0;
  glGenFramebuffers(1, uints_.data());
  return Framebuffer{uints_[0]};
}
Texture Functions::CreateTexture() {
  uints_[0] = 0;
  glGenTextures(1, uints_.data());
  return Texture{uints_[0]};
}
VertexArray Functions::CreateVertexArray() {
  // Without this entry point the process stops here with the function's name.
  if (glGenVertexArrays == nullptr) missing("glGenVertexArrays");
  uints_[0] = 0;
  glGenVertexArrays(1, uints_.data());
  return VertexArray{uints_[0]};
}
void Functions::DeleteBuffer(Buffer b) {
  uints_[0] = b.V;
  glDeleteBuffers(1, uints_.data());
}
void Functions::DeleteFramebuffer(Framebuffer fb) {
  uints_[0] = fb.V;
  glDeleteFramebuffers(1, uints_.data());
}
void Functions::DeleteTexture(Texture t) {
  uints_[0] = t.V;
  glDeleteTextures(1, uints_.data());
}
void Functions::DeleteVertexArray(VertexArray a) {
  if (glDeleteVertexArrays == nullptr) missing("glDeleteVertexArrays");
  uints_[0] = a.V;
  glDeleteVertexArrays(1, uints_.data());
}
Program Functions::CreateProgram() { return Program{glCreateProgram()}; }
Shader Functions::CreateShader(Enum type) { return Shader{glCreateShader(type)}; }
void Functions::DeleteProgram(Program p) { glDeleteProgram(p.V); }
void Functions::DeleteShader(Shader s) { glDeleteShader(s.V); }

void Functions::ActiveTexture(Enum texture) { glActiveTexture(texture); }
void Functions::BindBuffer(Enum target, Buffer b) { glBindBuffer(target, b.V); }
void Functions::BindBufferBase(Enum target, int index, Buffer b) {
  if (glBindBufferBase == nullptr) missing("glBindBufferBase");
  glBindBufferBase(target, static_cast<GLuint>(index), b.V);
}
void Functions::BindFramebuffer(Enum target, Framebuffer fb) { glBindFramebuffer(target, fb.V); }
void Functions::BindTexture(Enum target, Texture t) { glBindTexture(target, t.V); }
void Functions::BindVertexArray(VertexArray a) {
  if (glBindVertexArray == nullptr) missing("glBindVertexArray");
  glBindVertexArray(a.V);
}
void Functions::BlendEquation(Enum mode) { glBlendEquation(mode); }
void Functions::BlendFuncSeparate(Enum srcRGB, Enum dstRGB, Enum srcA, Enum dstA) {
  glBlendFuncSeparate(srcRGB, dstRGB, srcA, dstA);
}
void Functions::ClearColor(float r, float g, float b, float a) { glClearColor(r, g, b, a); }
void Functions::Disable(Enum cap) { glDisable(cap); }
void Functions::Enable(Enum cap) { glEnable(cap); }
void Functions::DisableVertexAttribArray(int index) {
  glDisableVertexAttribArray(static_cast<GLuint>(index));
}
void Functions::EnableVertexAttribArray(int index) {
  glEnableVertexAttribArray(static_cast<GLuint>(index));
}
void Functions::PixelStorei(Enum pname, int param) { glPixelStorei(pname, param); }
void Functions::Scissor(int x, int y, int width, int height) { glScissor(x, y, width, height); }

void Functions::BlitFramebuffer(int srcX0, int srcY0, int srcX1, int srcY1, int dstX0, int dstY0,
                                int dstX1, int dstY1, unsigned mask, Enum filter) {
  glBlitFramebuffer(srcX0, srcY0, srcX1, srcY1, dstX0, dstY0, dstX1, dstY1, mask, filter);
}
void Functions::TexParameteri(Enum target, Enum pname, int param) {
  glTexParameteri(target, pname, param);
}
void Functions::UseProgram(Program p) { glUseProgram(p.V); }
void Functions::VertexAttribPointer(int index, int size, Enum type, bool normalized, int stride,
                                    int offset) {
  glVertexAttribPointer(static_cast<GLuint>(index), size, type, normalized ? GL_TRUE : GL_FALSE,
                        stride, offsetPointer(offset));
}
void Functions::Viewport(int x, int y, int width, int height) { glViewport(x, y, width, height); }

Enum Functions::GetError() { return glGetError(); }
int Functions::GetInteger(Enum pname) {
  ints_[0] = 0;
  glGetIntegerv(pname, ints_.data());
  return ints_[0];
}
std::array<int, 4> Functions::GetInteger4(Enum pname) {
  ints_[0] = ints_[1] = ints_[2] = ints_[3] = 0;
  glGetIntegerv(pname, ints_.data());
  return {ints_[0], ints_[1], ints_[2], ints_[3]};
}
std::array<float, 4> Functions::GetFloat4(Enum pname) {
  floats_[0] = floats_[1] = floats_[2] = floats_[3] = 0;
  glGetFloatv(pname, floats_.data());
  return {floats_[0], floats_[1], floats_[2], floats_[3]};
}
int Functions::GetIntegeri(Enum pname, int index) {
  // Unlike the other optional queries, a missing glGetIntegeri_v reads as 0 instead of stopping
  // the process.
  if (glGetIntegeri_v == nullptr) return 0;
  ints_[0] = 0;
  glGetIntegeri_v(pname, static_cast<GLuint>(index), ints_.data());
  return ints_[0];
}
int Functions::GetProgrami(Program p, Enum pname) {
  ints_[0] = 0;
  glGetProgramiv(p.V, pname, ints_.data());
  return ints_[0];
}
int Functions::GetShaderi(Shader s, Enum pname) {
  ints_[0] = 0;
  glGetShaderiv(s.V, pname, ints_.data());
  return ints_[0];
}
int Functions::GetFramebufferAttachmentParameteri(Enum target, Enum attachment, Enum pname) {
  // Starts from a cleared value: a query that fails (GL error, nothing
  // written) reads as 0, never as whatever an earlier query left behind.
  ints_[0] = 0;
  glGetFramebufferAttachmentParameteriv(target, attachment, pname, ints_.data());
  return ints_[0];
}
int Functions::GetVertexAttrib(int index, Enum pname) {
  ints_[0] = 0;
  glGetVertexAttribiv(static_cast<GLuint>(index), pname, ints_.data());
  return ints_[0];
}
Buffer Functions::GetVertexAttribBinding(int index, Enum pname) {
  // The binding query returns a buffer name as an int, which is reinterpreted as a Buffer.
  return Buffer{static_cast<std::uint32_t>(GetVertexAttrib(index, pname))};
}
std::uintptr_t Functions::GetVertexAttribPointer(int index, Enum pname) {
  void* p = nullptr;
  glGetVertexAttribPointerv(static_cast<GLuint>(index), pname, &p);
  return reinterpret_cast<std::uintptr_t>(p);
}
bool Functions::IsEnabled(Enum cap) { return glIsEnabled(cap) == GL_TRUE; }
std::string Functions::GetString(Enum name) {
  const GLubyte* s = glGetString(name);
  if (s == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(s));
}
std::string Functions::GetProgramInfoLog(Program p) {
  // The reported length counts the terminating NUL. Resizing to the written count drops it.
  int n = GetProgrami(p, GL_INFO_LOG_LENGTH);
  if (n <= 0) return {};
  std::string log(static_cast<std::size_t>(n), '\0');
  GLsizei written = 0;
  glGetProgramInfoLog(p.V, n, &written, log.data());
  // Clamps written into [0, n], so a driver returning a bad count cannot grow or underflow the
  // string.
  log.resize(static_cast<std::size_t>(std::max(0, std::min(written, n))));
  return log;
}
std::string Functions::GetShaderInfoLog(Shader s) {
  int n = GetShaderi(s, GL_INFO_LOG_LENGTH);
  if (n <= 0) return {};
  std::string log(static_cast<std::size_t>(n), '\0');
  GLsizei written = 0;
  glGetShaderInfoLog(s.V, n, &written, log.data());
  log.resize(static_cast<std::size_t>(std::max(0, std::min(written, n))));
  return log;
}
Uniform Functions::GetUniformLocation(Program p, std::string_view name) {
  // Copied into a std::string to get a NUL-terminated name, since a string_view need not end in
  // NUL.
  std::string n(name);
  return Uniform{glGetUniformLocation(p.V, n.c_str())};
}

void Functions::AttachShader(Program p, Shader s) { glAttachShader(p.V, s.V); }
void Functions::BindAttribLocation(Program p, int index, std::string_view name) {
  std::string n(name);
  glBindAttribLocation(p.V, static_cast<GLuint>(index), n.c_str());
}
void Functions::CompileShader(Shader s) { glCompileShader(s.V); }
void Functions::LinkProgram(Program p) { glLinkProgram(p.V); }
void Functions::ShaderSource(Shader s, std::string_view src) {
  const GLchar* str = src.data();
  // Passing the explicit length lets GL read src without a terminating NUL.
  GLint len = static_cast<GLint>(src.size());
  glShaderSource(s.V, 1, &str, &len);
}
void Functions::Uniform1f(Uniform u, float v0) { glUniform1f(u.V, v0); }
void Functions::Uniform1i(Uniform u, int v0) { glUniform1i(u.V, v0); }
void Functions::Uniform2f(Uniform u, float v0, float v1) { glUniform2f(u.V, v0, v1); }
void Functions::Uniform3f(Uniform u, float v0, float v1, float v2) { glUniform3f(u.V, v0, v1, v2); }
void Functions::Uniform4f(Uniform u, float v0, float v1, float v2, float v3) {
  glUniform4f(u.V, v0, v1, v2, v3);
}

void Functions::BufferData(Enum target, int size, Enum usage, std::span<const std::uint8_t> data) {
  glBufferData(target, size, dataOrNull(data), usage);
}
void Functions::BufferSubData(Enum target, int offset, std::span<const std::uint8_t> data) {
  glBufferSubData(target, offset, static_cast<GLsizeiptr>(data.size()), dataOrNull(data));
}
Enum Functions::CheckFramebufferStatus(Enum target) { return glCheckFramebufferStatus(target); }
void Functions::FramebufferTexture2D(Enum target, Enum attachment, Enum texTarget, Texture t,
                                     int level) {
  glFramebufferTexture2D(target, attachment, texTarget, t.V, level);
}
void Functions::GenerateMipmap(Enum target) { glGenerateMipmap(target); }
void Functions::TexImage2D(Enum target, int level, Enum internalFormat, int width, int height,
                           Enum format, Enum type) {
  // Null pixels only allocate the level's storage, and its contents stay undefined until written.
  glTexImage2D(target, level, static_cast<GLint>(internalFormat), width, height, 0, format, type,
               nullptr);
}
void Functions::TexStorage2D(Enum target, int levels, Enum internalFormat, int width, int height) {
  if (glTexStorage2D == nullptr) missing("glTexStorage2D");
  glTexStorage2D(target, levels, internalFormat, width, height);
}
void Functions::TexSubImage2D(Enum target, int level, int x, int y, int width, int height,
                              Enum format, Enum type, std::span<const std::uint8_t> data) {
  glTexSubImage2D(target, level, x, y, width, height, format, type, dataOrNull(data));
}
void Functions::ReadPixels(int x, int y, int width, int height, Enum format, Enum type,
                           std::span<std::uint8_t> data) {
  glReadPixels(x, y, width, height, format, type, data.data());
}

void Functions::Clear(Enum mask) { glClear(mask); }
void Functions::DrawArrays(Enum mode, int first, int count) { glDrawArrays(mode, first, count); }
void Functions::DrawElements(Enum mode, int count, Enum type, int offset) {
  glDrawElements(mode, count, type, offsetPointer(offset));
}
void Functions::Finish() { glFinish(); }
void Functions::Flush() { glFlush(); }
void Functions::InvalidateFramebuffer(Enum target, Enum attachment) {
  // Invalidation is only a hint, so without the entry point it is skipped rather than stopping the
  // process.
  if (glInvalidateFramebuffer == nullptr) return;
  uints_[0] = attachment;
  // The single attachment goes through the scratch array as a one-element list.
  glInvalidateFramebuffer(target, 1, uints_.data());
}

base::Result<Shader> CreateShader(Functions& f, Enum type, std::string_view src) {
  Shader s = f.CreateShader(type);
  // An invalid handle, such as 0 from a failed glCreateShader, is reported before any source is
  // set.
  if (!s.Valid()) return base::Error("glCreateShader failed");
  f.ShaderSource(s, src);
  f.CompileShader(s);
  if (f.GetShaderi(s, GL_COMPILE_STATUS) != 0) return s;
  std::string log = f.GetShaderInfoLog(s);
  // On failure the shader is deleted first, and the error carries the trimmed compile log.
  f.DeleteShader(s);
  return base::Error("shader compilation failed: " + std::string(base::TrimSpace(log)));
}

base::Result<Program> CreateProgram(Functions& f, std::string_view vertexSrc,
                                    std::string_view fragmentSrc,
                                    std::span<const std::string_view> attribs) {
  auto vs = CreateShader(f, GL_VERTEX_SHADER, vertexSrc);
  if (!vs.ok()) return vs.error();
  auto fs = CreateShader(f, GL_FRAGMENT_SHADER, fragmentSrc);
  if (!fs.ok()) {
    f.DeleteShader(*vs);
    return fs.error();
  }
  // A linked program keeps working with its shaders marked for deletion.
  struct ShaderCleanup {
    Functions& f;
    Shader vs, fs;
    ~ShaderCleanup() {
      f.DeleteShader(fs);
      f.DeleteShader(vs);
    }
  } cleanup{f, *vs, *fs};
  Program p = f.CreateProgram();
  if (!p.Valid()) return base::Error("glCreateProgram failed");
  f.AttachShader(p, *vs);
  f.AttachShader(p, *fs);
  // Attribute i is bound to location i before linking, because bindings take effect only at link
  // time.
  for (std::size_t i = 0; i < attribs.size(); ++i) {
    f.BindAttribLocation(p, static_cast<int>(i), attribs[i]);
  }
  f.LinkProgram(p);
  if (f.GetProgrami(p, GL_LINK_STATUS) != 0) return p;
  std::string log = f.GetProgramInfoLog(p);
  f.DeleteProgram(p);
  return base::Error("program link failed: " + std::string(base::TrimSpace(log)));
}

namespace {

// Reads "<major>.<minor>" at the start of s, as sscanf's "%d.%d" would.
bool parseMajorMinor(std::string_view s, int& major, int& minor) {
  // At most 64 characters are copied, giving sscanf a NUL-terminated string.
  std::string buf(s.substr(0, 64));
  int n = std::sscanf(buf.c_str(), "%d.%d", &major, &minor);
  return n == 2;
}

}  // namespace

base::Result<Version> ParseGLVersion(std::string_view text) {
  int major = 0, minor = 0;
  constexpr std::string_view kOpenGLES = "OpenGL ES ";
  constexpr std::string_view kWebGL = "WebGL ";
  // For example, "OpenGL ES 3.1 …" gives {3, 1, true}.
  if (text.starts_with(kOpenGLES) && parseMajorMinor(text.substr(kOpenGLES.size()), major, minor)) {
    return Version{major, minor, true};
  }
  if (text.starts_with(kWebGL) && parseMajorMinor(text.substr(kWebGL.size()), major, minor)) {
    // WebGL versions map to the ES version one higher, so "WebGL 1.0" gives {2, 0, true}.
    return Version{major + 1, minor, true};
  }
  // A bare leading number pair, as desktop drivers report, gives a non-ES version; for example,
  // "4.6 …" gives {4, 6, false}.
  if (parseMajorMinor(text, major, minor)) return Version{major, minor, false};
  return base::Error("failed to parse OpenGL ES version (" + std::string(text) + ")");
}

std::vector<std::string> SplitExtensions(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto sp = text.find(' ', start);
    // Each space ends one entry, so repeated or trailing spaces yield empty strings, and empty
    // text yields a single empty string.
    out.emplace_back(text.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

}  // namespace toolkit::internal::gl
