// The cache of bound GL state: a setter calls GL only when the requested
// value differs from the one recorded.
#include "toolkit/gpu/internal/opengl/opengl.h"

namespace toolkit::gpu::internal::opengl {
namespace {

// Aborts through base::Fatalf for any index outside [0, n), so each caller that indexes a cache
// array after this check stays inside that array.
void checkIndex(int index, int n, const char* what) {
  if (index < 0 || index >= n) base::Fatalf("opengl: %s index %d out of range", what, index);
}

}  // namespace

// GL_FRAMEBUFFER sets both the draw and the read binding, so the call is skipped only when both
// cached slots already hold fb; the two single targets check and update only their own slot.
void GLState::bindFramebuffer(gl::Functions& f, gl::Enum target, gl::Framebuffer fb) {
  switch (target) {
    case GL_FRAMEBUFFER:
      if (drawFBO == fb && readFBO == fb) return;
      drawFBO = readFBO = fb;
      break;
    case GL_READ_FRAMEBUFFER:
      if (readFBO == fb) return;
      readFBO = fb;
      break;
    case GL_DRAW_FRAMEBUFFER:
      if (drawFBO == fb) return;
      drawFBO = fb;
      break;
    default:
      base::Fatal("unknown target");
  }
  f.BindFramebuffer(target, fb);
}

// Maps the target to its one cached slot, and skips the GL call when that slot already holds b.
void GLState::bindBuffer(gl::Functions& f, gl::Enum target, gl::Buffer b) {
  gl::Buffer* slot = nullptr;
  switch (target) {
    case GL_ARRAY_BUFFER:
      slot = &arrayBuf;
      break;
    case GL_ELEMENT_ARRAY_BUFFER:
      slot = &elemBuf;
      break;
    case GL_UNIFORM_BUFFER:
      slot = &uniBuf;
      break;
    case GL_SHADER_STORAGE_BUFFER:
      slot = &storeBuf;
      break;
    default:
      base::Fatal("unknown buffer target");
  }
  if (*slot == b) return;
  *slot = b;
  f.BindBuffer(target, b);
}

// Only the uniform and storage targets have indexed binding points, and index is checked against
// that target's cached array before its slot is taken.
void GLState::bindBufferBase(gl::Functions& f, gl::Enum target, int index, gl::Buffer b) {
  gl::Buffer* indexed = nullptr;
  gl::Buffer* general = nullptr;
  switch (target) {
    case GL_UNIFORM_BUFFER:
      checkIndex(index, static_cast<int>(uniBufs.size()), "uniform buffer");
      indexed = &uniBufs[index];
      general = &uniBuf;
      break;
    case GL_SHADER_STORAGE_BUFFER:
      checkIndex(index, static_cast<int>(storeBufs.size()), "storage buffer");
      indexed = &storeBufs[index];
      general = &storeBuf;
      break;
    default:
      base::Fatal("unknown buffer target");
  }
  // glBindBufferBase binds both the indexed and the general binding point.
  if (*indexed == b && *general == b) return;
  *indexed = *general = b;
  f.BindBufferBase(target, index, b);
}

// unit is the full enum (GL_TEXTURE0 plus n), not the plain unit number that bindTexture takes.
void GLState::activeTexture(gl::Functions& f, gl::Enum unit) {
  if (texUnits.active == unit) return;
  texUnits.active = unit;
  f.ActiveTexture(unit);
}

// The unit is made active first, even when the texture is already bound, because GL binds to the
// active unit; every call here binds to GL_TEXTURE_2D.
void GLState::bindTexture(gl::Functions& f, int unit, gl::Texture t) {
  checkIndex(unit, static_cast<int>(texUnits.binds.size()), "texture unit");
  activeTexture(f, GL_TEXTURE0 + static_cast<gl::Enum>(unit));
  if (texUnits.binds[unit] == t) return;
  texUnits.binds[unit] = t;
  f.BindTexture(GL_TEXTURE_2D, t);
}

void GLState::bindVertexArray(gl::Functions& f, gl::VertexArray a) {
  if (vertArray == a) return;
  vertArray = a;
  f.BindVertexArray(a);
}

void GLState::useProgram(gl::Functions& f, gl::Program p) {
  if (prog == p) return;
  prog = p;
  f.UseProgram(p);
}

// Issues the enable or the disable call only when the cached flag for that index changes.
void GLState::setVertexAttribArray(gl::Functions& f, int index, bool on) {
  checkIndex(index, static_cast<int>(vertAttribs.size()), "vertex attribute");
  VertAttrib& a = vertAttribs[index];
  if (a.enabled == on) return;
  a.enabled = on;
  if (on) {
    f.EnableVertexAttribArray(index);
  } else {
    f.DisableVertexAttribArray(index);
  }
}

// Unlike the other setters, this one always calls GL, because the attribute's fields are recorded
// but never compared. The buffer is bound to GL_ARRAY_BUFFER first because GL takes the
// attribute's source from that binding at this call.
void GLState::vertexAttribPointer(gl::Functions& f, gl::Buffer buf, int index, int size,
                                  gl::Enum typ, bool normalized, int stride, int offset) {
  checkIndex(index, static_cast<int>(vertAttribs.size()), "vertex attribute");
  bindBuffer(f, GL_ARRAY_BUFFER, buf);
  VertAttrib& a = vertAttribs[index];
  a.obj = buf;
  a.size = size;
  a.typ = typ;
  a.normalized = normalized;
  a.stride = stride;
  a.offset = static_cast<std::uintptr_t>(offset);
  f.VertexAttribPointer(index, size, typ, normalized, stride, offset);
}

// Only the two row-length parameters are cached, and any other pname aborts.
void GLState::pixelStorei(gl::Functions& f, gl::Enum pname, int v) {
  int* slot = nullptr;
  switch (pname) {
    case GL_UNPACK_ROW_LENGTH:
      slot = &unpackRowLength;
      break;
    case GL_PACK_ROW_LENGTH:
      slot = &packRowLength;
      break;
    default:
      base::Fatal("unsupported PixelStorei pname");
  }
  if (*slot == v) return;
  *slot = v;
  f.PixelStorei(pname, v);
}

// The four components are compared together as one array, so a change to any one of them reissues
// the whole call.
void GLState::setClearColor(gl::Functions& f, float r, float g, float b, float a) {
  std::array<float, 4> c = {r, g, b, a};
  if (clearColor == c) return;
  clearColor = c;
  f.ClearColor(r, g, b, a);
}

void GLState::setViewport(gl::Functions& f, int x, int y, int w, int h) {
  std::array<int, 4> v = {x, y, w, h};
  if (viewport == v) return;
  viewport = v;
  f.Viewport(x, y, w, h);
}

void GLState::setScissor(gl::Functions& f, int x, int y, int w, int h) {
  std::array<int, 4> v = {x, y, w, h};
  if (scissorBox == v) return;
  scissorBox = v;
  f.Scissor(x, y, w, h);
}

// The call is skipped only when all four factors match; the GL_BLEND enable flag sits in the same
// struct but is changed only through set.
void GLState::setBlendFuncSeparate(gl::Functions& f, gl::Enum srcRGB, gl::Enum dstRGB,
                                   gl::Enum srcA, gl::Enum dstA) {
  if (blend.srcRGB == srcRGB && blend.dstRGB == dstRGB && blend.srcA == srcA &&
      blend.dstA == dstA) {
    return;
  }
  blend.srcRGB = srcRGB;
  blend.dstRGB = dstRGB;
  blend.srcA = srcA;
  blend.dstA = dstA;
  f.BlendFuncSeparate(srcRGB, dstRGB, srcA, dstA);
}

// Only blending, sRGB framebuffer writes and the scissor test are tracked, and any other
// capability aborts.
void GLState::set(gl::Functions& f, gl::Enum cap, bool on) {
  bool* slot = nullptr;
  switch (cap) {
    case GL_BLEND:
      slot = &blend.enable;
      break;
    case 0x8DB9:  // FRAMEBUFFER_SRGB, desktop OpenGL only.
      slot = &srgb;
      break;
    case GL_SCISSOR_TEST:
      slot = &scissor;
      break;
    default:
      base::Fatal("unknown enable");
  }
  if (*slot == on) return;
  *slot = on;
  if (on) {
    f.Enable(cap);
  } else {
    f.Disable(cap);
  }
}

// GL is told first. Then any cached binding of fb is reset to the empty value, so that a later
// bind of an object reusing the name is not skipped as already bound.
void GLState::deleteFramebuffer(gl::Functions& f, gl::Framebuffer fb) {
  f.DeleteFramebuffer(fb);
  if (drawFBO == fb) drawFBO = {};
  if (readFBO == fb) readFBO = {};
}

// Clears every cached slot that names b: the four general targets, each indexed uniform and
// storage point, and each attribute's recorded buffer.
void GLState::deleteBuffer(gl::Functions& f, gl::Buffer b) {
  f.DeleteBuffer(b);
  for (gl::Buffer* slot : {&arrayBuf, &elemBuf, &uniBuf, &storeBuf}) {
    if (*slot == b) *slot = {};
  }
  for (gl::Buffer& slot : uniBufs) {
    if (slot == b) slot = {};
  }
  for (gl::Buffer& slot : storeBufs) {
    if (slot == b) slot = {};
  }
  // A deleted buffer is also unbound from the attributes that read it (GL
  // does so for the current vertex array).
  for (VertAttrib& a : vertAttribs) {
    if (a.obj == b) a.obj = {};
  }
}

void GLState::deleteProgram(gl::Functions& f, gl::Program p) {
  f.DeleteProgram(p);
  if (prog == p) prog = {};
}

void GLState::deleteVertexArray(gl::Functions& f, gl::VertexArray a) {
  f.DeleteVertexArray(a);
  if (vertArray == a) vertArray = {};
}

// Clears t from every unit's slot and leaves the active unit as it was.
void GLState::deleteTexture(gl::Functions& f, gl::Texture t) {
  f.DeleteTexture(t);
  for (gl::Texture& slot : texUnits.binds) {
    if (slot == t) slot = {};
  }
}

}  // namespace toolkit::gpu::internal::opengl
