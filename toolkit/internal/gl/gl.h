// OpenGL ES bound at run time: the GL library is opened with the dynamic
// loader when the first device is made, never linked, so the program starts on
// a machine without it and the failure surfaces as an error value.
//
// A Functions table is used by the one thread that has the GL context
// current. Its methods share scratch arrays, so two calls on one table must
// never overlap; nothing is locked.
#pragma once

// The Khronos header gives the enumerants and GL types only: declaring the
// entry points as functions would invite calls that bypass the table.
#define GL_GLES_PROTOTYPES 0
#include <GLES3/gl31.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toolkit/internal/gl/entrypoints.h"

namespace toolkit::internal::gl {

using Enum = std::uint32_t;

// GL object names. 0 (or -1 for a uniform location) means none.
struct Buffer {
  std::uint32_t V = 0;
  friend bool operator==(Buffer, Buffer) = default;
};
struct Framebuffer {
  std::uint32_t V = 0;  // 0 is the default framebuffer of the current surface.
  bool Valid() const { return V != 0; }
  friend bool operator==(Framebuffer, Framebuffer) = default;
};
struct Program {
  std::uint32_t V = 0;
  bool Valid() const { return V != 0; }
  friend bool operator==(Program, Program) = default;
};
struct Shader {
  std::uint32_t V = 0;
  bool Valid() const { return V != 0; }
  friend bool operator==(Shader, Shader) = default;
};
struct Texture {
  std::uint32_t V = 0;
  friend bool operator==(Texture, Texture) = default;
};
struct VertexArray {
  std::uint32_t V = 0;
  bool Valid() const { return V != 0; }
  friend bool operator==(VertexArray, VertexArray) = default;
};
struct Uniform {
  std::int32_t V = -1;
  bool Valid() const { return V != -1; }
  friend bool operator==(Uniform, Uniform) = default;
};

// A foreign GL context handed in by a host. This platform always creates its
// own context through EGL, so the value must be null.
using Context = const void*;

// The library names tried, in order. Every one that opens is searched.
inline constexpr std::array<const char*, 2> kLibraryNames = {"libGLESv2.so.2", "libGLESv2.so.3.0"};

class Functions {
 public:
  // One slot per entry point, named after it: the library's address, or null
  // when no opened library has it (only possible for the optional ones, since
  // a missing required entry point fails the load). Tests may replace a slot
  // to observe the calls made through it.
#define KM_GL_SLOT(name, ret, params) ret(GL_APIENTRY* name) params = nullptr;
#define KM_GL_OPT_SLOT(name, fallback, ret, params) ret(GL_APIENTRY* name) params = nullptr;
  KM_GL_REQUIRED_ENTRY_POINTS(KM_GL_SLOT)
  KM_GL_OPTIONAL_ENTRY_POINTS(KM_GL_OPT_SLOT)
#undef KM_GL_SLOT
#undef KM_GL_OPT_SLOT

  // Object generation and deletion, one object at a time.
  Buffer CreateBuffer();
  Framebuffer CreateFramebuffer();
  Texture CreateTexture();
  VertexArray CreateVertexArray();  // Optional entry point.
  void DeleteBuffer(Buffer b);
  void DeleteFramebuffer(Framebuffer f);
  void DeleteTexture(Texture t);
  void DeleteVertexArray(VertexArray a);  // Optional entry point.
  Program CreateProgram();
  Shader CreateShader(Enum type);
  void DeleteProgram(Program p);
  void DeleteShader(Shader s);

  // State.
  void ActiveTexture(Enum texture);
  void BindBuffer(Enum target, Buffer b);
  void BindBufferBase(Enum target, int index, Buffer b);  // Optional.
  void BindFramebuffer(Enum target, Framebuffer f);
  void BindTexture(Enum target, Texture t);
  void BindVertexArray(VertexArray a);  // Optional.
  void BlendEquation(Enum mode);
  void BlendFuncSeparate(Enum srcRGB, Enum dstRGB, Enum srcA, Enum dstA);
  void ClearColor(float r, float g, float b, float a);
  void Disable(Enum cap);
  void Enable(Enum cap);
  void DisableVertexAttribArray(int index);
  void EnableVertexAttribArray(int index);
  void PixelStorei(Enum pname, int param);
  void Scissor(int x, int y, int width, int height);
  // Optional (OpenGL ES 3, desktop OpenGL): the slot may be null.
  void BlitFramebuffer(int srcX0, int srcY0, int srcX1, int srcY1, int dstX0, int dstY0, int dstX1,
                       int dstY1, unsigned mask, Enum filter);
  void TexParameteri(Enum target, Enum pname, int param);
  void UseProgram(Program p);
  // offset is a byte offset into the buffer bound to ARRAY_BUFFER.
  void VertexAttribPointer(int index, int size, Enum type, bool normalized, int stride, int offset);
  void Viewport(int x, int y, int width, int height);

  // Queries. The optional indexed queries answer 0 when the library lacks them.
  Enum GetError();
  int GetInteger(Enum pname);
  int GetBinding(Enum pname) { return GetInteger(pname); }
  std::array<int, 4> GetInteger4(Enum pname);
  std::array<float, 4> GetFloat4(Enum pname);
  int GetIntegeri(Enum pname, int index);
  int GetBindingi(Enum pname, int index) { return GetIntegeri(pname, index); }
  int GetProgrami(Program p, Enum pname);
  int GetShaderi(Shader s, Enum pname);
  int GetFramebufferAttachmentParameteri(Enum target, Enum attachment, Enum pname);
  int GetVertexAttrib(int index, Enum pname);
  Buffer GetVertexAttribBinding(int index, Enum pname);
  std::uintptr_t GetVertexAttribPointer(int index, Enum pname);
  bool IsEnabled(Enum cap);
  // An absent result gives the empty text.
  std::string GetString(Enum name);
  std::string GetProgramInfoLog(Program p);
  std::string GetShaderInfoLog(Shader s);
  Uniform GetUniformLocation(Program p, std::string_view name);

  // Programs and shaders.
  void AttachShader(Program p, Shader s);
  void BindAttribLocation(Program p, int index, std::string_view name);
  void CompileShader(Shader s);
  void LinkProgram(Program p);
  // The text needs no terminator: its length is passed along.
  void ShaderSource(Shader s, std::string_view src);
  void Uniform1f(Uniform u, float v0);
  void Uniform1i(Uniform u, int v0);
  void Uniform2f(Uniform u, float v0, float v1);
  void Uniform3f(Uniform u, float v0, float v1, float v2);
  void Uniform4f(Uniform u, float v0, float v1, float v2, float v3);

  // Buffers and textures. Empty data passes a null pointer: the storage is
  // then allocated uninitialised.
  void BufferData(Enum target, int size, Enum usage, std::span<const std::uint8_t> data);
  void BufferSubData(Enum target, int offset, std::span<const std::uint8_t> data);
  Enum CheckFramebufferStatus(Enum target);
  void FramebufferTexture2D(Enum target, Enum attachment, Enum texTarget, Texture t, int level);
  void GenerateMipmap(Enum target);
  // Allocates level storage without pixel data (border 0).
  void TexImage2D(Enum target, int level, Enum internalFormat, int width, int height, Enum format,
                  Enum type);
  void TexStorage2D(Enum target, int levels, Enum internalFormat, int width,
                    int height);  // Optional.
  void TexSubImage2D(Enum target, int level, int x, int y, int width, int height, Enum format,
                     Enum type, std::span<const std::uint8_t> data);
  // Reads width × height pixels into data, which must hold them all in the
  // layout set by PACK_ROW_LENGTH (tightly packed by default).
  void ReadPixels(int x, int y, int width, int height, Enum format, Enum type,
                  std::span<std::uint8_t> data);

  // Drawing. offset is a byte offset into the bound ELEMENT_ARRAY_BUFFER.
  void Clear(Enum mask);
  void DrawArrays(Enum mode, int first, int count);
  void DrawElements(Enum mode, int count, Enum type, int offset);
  void Finish();
  void Flush();
  // Only a hint: does nothing when the library has neither
  // glInvalidateFramebuffer nor glDiscardFramebufferEXT.
  void InvalidateFramebuffer(Enum target, Enum attachment);

 private:
  friend base::Result<std::unique_ptr<Functions>> LoadFunctions(
      std::span<const char* const> libraries);

  // Resolves every slot from the open handles and returns the error naming
  // the last missing required entry point, if any.
  base::Error load(const std::vector<void*>& handles);

  // Scratch arrays for out-parameters and name lists: they make single-object
  // queries, generations and deletions allocation-free.
  std::array<std::uint32_t, 100> uints_{};
  std::array<std::int32_t, 100> ints_{};
  std::array<float, 100> floats_{};
};

// Opens the GL library by the standard names and resolves the table. ctx must
// be null (stops the process with "non-nil context" otherwise); forceES is
// not consulted on this platform, which always loads OpenGL ES.
base::Result<std::unique_ptr<Functions>> NewFunctions(Context ctx, bool forceES);

// As NewFunctions, from the given library names or paths (searched in order).
// Libraries that open stay open for the life of the process.
base::Result<std::unique_ptr<Functions>> LoadFunctions(std::span<const char* const> libraries);

// Compiles a shader of the given type; on failure no GL object is left.
base::Result<Shader> CreateShader(Functions& f, Enum type, std::string_view src);

// Compiles both stages and links them, binding attribute location i to
// attribs[i] first; on failure no GL object is left.
base::Result<Program> CreateProgram(Functions& f, std::string_view vertexSrc,
                                    std::string_view fragmentSrc,
                                    std::span<const std::string_view> attribs);

struct Version {
  int Major = 0;
  int Minor = 0;
  bool ES = false;
  friend bool operator==(const Version&, const Version&) = default;
};

// Parses a GL_VERSION text: "OpenGL ES 3.2 ...", "WebGL 1.0 ..." (stands for
// OpenGL ES 2.0) or "4.6.0 ..." (desktop OpenGL).
base::Result<Version> ParseGLVersion(std::string_view text);

// The GL_EXTENSIONS text split at single blanks.
std::vector<std::string> SplitExtensions(std::string_view text);

}  // namespace toolkit::internal::gl
