// The sRGB emulation framebuffer, and the snapshot and restore of GL state.
#include <algorithm>

#include "toolkit/gpu/internal/opengl/opengl.h"
#include "toolkit/internal/byteslice/byteslice.h"

namespace toolkit::gpu::internal::opengl {
namespace {

// A full-screen quad shader that passes positions through as clip coordinates. drawQuad feeds pos
// and uv at attribute locations 0 and 1, matching the order of the attribs arrays given to
// gl::CreateProgram.
constexpr std::string_view kBlitVertex = R"(#version 100
precision highp float;

attribute vec2 pos;
attribute vec2 uv;

varying vec2 vUV;

void main() {
  gl_Position = vec4(pos, 0, 1);
  vUV = uv;
}
)";

// The sRGB encoding curve of IEC 61966-2-1, per colour channel; alpha is
// stored linearly.
constexpr std::string_view kBlitFragment = R"(#version 100
precision mediump float;

uniform sampler2D tex;
varying vec2 vUV;

vec3 gamma(vec3 rgb) {
  vec3 exp = vec3(1.055) * pow(rgb, vec3(0.41666)) - vec3(0.055);
  vec3 lin = rgb * vec3(12.92);
  bvec3 cut = lessThan(rgb, vec3(0.0031308));
  return vec3(cut.r ? lin.r : exp.r, cut.g ? lin.g : exp.g, cut.b ? lin.b : exp.b);
}

void main() {
  vec4 col = texture2D(tex, vUV);
  vec3 rgb = col.rgb;
  rgb = gamma(rgb);
  gl_FragColor = vec4(rgb, col.a);
}
)";

// The sRGB decoding curve: the inverse of the one above, to bring an
// encoded output back into linear light.
constexpr std::string_view kDecodeFragment = R"(#version 100
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif

uniform sampler2D tex;
varying vec2 vUV;

vec3 linear(vec3 rgb) {
  vec3 curve = pow((rgb + vec3(0.055)) / vec3(1.055), vec3(2.4));
  vec3 lin = rgb / vec3(12.92);
  bvec3 cut = lessThanEqual(rgb, vec3(0.04045));
  return vec3(cut.r ? lin.r : curve.r, cut.g ? lin.g : curve.g, cut.b ? lin.b : curve.b);
}

void main() {
  vec4 col = texture2D(tex, vUV);
  gl_FragColor = vec4(linear(col.rgb), col.a);
}
)";

// Exact match against one extension name from the split extension list.
bool contains(const std::vector<std::string>& exts, std::string_view name) {
  return std::find(exts.begin(), exts.end(), name) != exts.end();
}

}  // namespace

// Chooses a texture format from the GL version and extensions, and makes the framebuffer and its
// texture. The texture gets no storage until Refresh is called with a size. A version string that
// fails to parse is returned as an error.
base::Result<std::unique_ptr<SRGBFBO>> NewSRGBFBO(gl::Functions& f, GLState& state) {
  auto ver = gl::ParseGLVersion(f.GetString(GL_VERSION));
  if (!ver.ok()) return ver.error();
  auto exts = gl::SplitExtensions(f.GetString(GL_EXTENSIONS));
  std::unique_ptr<SRGBFBO> s(new SRGBFBO(f, state));
  if (ver->Major >= 3) {
    s->format_ = {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
  } else if (contains(exts, "GL_EXT_sRGB")) {
    s->format_ = {0x8C42, 0x8C42, GL_UNSIGNED_BYTE};  // SRGB_ALPHA_EXT
  } else {
    // No sRGB format: a plain 8-bit texture; the copy still encodes.
    s->format_ = {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE};
  }
  // Nearest filtering with clamped edges keeps each texel as it is when the quad samples the
  // texture.
  s->fbo_ = f.CreateFramebuffer();
  s->tex_ = f.CreateTexture();
  state.bindTexture(f, 0, s->tex_);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  return s;
}

SRGBFBO::~SRGBFBO() { Release(); }

// Reallocates the texture and reattaches it only when the size changes, so calling this every
// frame at a steady size costs nothing. On success fbo_ is left bound.
base::Error SRGBFBO::Refresh(image::Point size) {
  // A zero width or height is an error, and the recorded size stays unchanged.
  if (size.X == 0 || size.Y == 0) return base::Error("srgb: zero-sized framebuffer");
  if (size == viewport_) return {};
  state_->bindTexture(*c_, 0, tex_);
  c_->TexImage2D(GL_TEXTURE_2D, 0, format_.internalFormat, size.X, size.Y, format_.format,
                 format_.typ);
  state_->bindFramebuffer(*c_, GL_FRAMEBUFFER, fbo_);
  c_->FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex_, 0);
  gl::Enum st = c_->CheckFramebufferStatus(GL_FRAMEBUFFER);
  if (st != GL_FRAMEBUFFER_COMPLETE) {
    // No size is recorded: the next frame allocates again instead of
    // drawing into an incomplete framebuffer.
    viewport_ = {};
    return base::Errorf("sRGB framebuffer incomplete (%dx%d), status: %#x error: %x", size.X,
                        size.Y, st, c_->GetError());
  }
  viewport_ = size;
  return {};
}

// Builds the quad buffer once, then reuses it. Each vertex is x, y, u, v, in triangle-strip order
// top-left, top-right, bottom-left, bottom-right, so the strip covers all of clip space with uv
// running from 0 to 1.
void SRGBFBO::ensureQuad() {
  if (quad_.V != 0) return;
  quad_ = c_->CreateBuffer();
  state_->bindBuffer(*c_, GL_ARRAY_BUFFER, quad_);
  const float coords[] = {
      -1, +1, 0, 1,  //
      +1, +1, 1, 1,  //
      -1, -1, 0, 0,  //
      +1, -1, 1, 0,  //
  };
  auto bytes = toolkit::internal::byteslice::Slice(coords);
  c_->BufferData(GL_ARRAY_BUFFER, static_cast<int>(bytes.size()), GL_STATIC_DRAW, bytes);
}

// Draws into whatever framebuffer and viewport are current. The stride is 16 bytes per vertex, and
// uv starts 8 bytes in, after x and y.
void SRGBFBO::drawQuad(gl::Program prog, gl::Texture tex) {
  state_->useProgram(*c_, prog);
  state_->bindTexture(*c_, 0, tex);
  state_->vertexAttribPointer(*c_, quad_, 0, 2, GL_FLOAT, false, 4 * 4, 0);
  state_->vertexAttribPointer(*c_, quad_, 1, 2, GL_FLOAT, false, 4 * 4, 4 * 2);
  state_->setVertexAttribArray(*c_, 0, true);
  state_->setVertexAttribArray(*c_, 1, true);
  c_->DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Order matters here. The copy reads the framebuffer that is bound when Load is called, so it has
// to happen before fbo_ is bound as the target of the decoding draw.
void SRGBFBO::Load() {
  // Copied as it stands (a copy keeps the bytes), then drawn through the
  // decoding curve into the sRGB texture, which encodes it back to the same
  // bytes. The copy has an alpha channel only when the output has one: a
  // copy cannot add channels.
  gl::Enum format = c_->GetInteger(GL_ALPHA_BITS) > 0 ? GL_RGBA : GL_RGB;
  if (!copy_.V != 0) {
    copy_ = c_->CreateTexture();
    state_->bindTexture(*c_, 0, copy_);
    c_->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    c_->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    c_->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    c_->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  }
  state_->bindTexture(*c_, 0, copy_);
  // The copy's storage is reallocated only when the viewport size or the output format differs
  // from the last call.
  if (copySize_ != viewport_ || copyFormat_ != format) {
    c_->TexImage2D(GL_TEXTURE_2D, 0, format, viewport_.X, viewport_.Y, format, GL_UNSIGNED_BYTE);
    copySize_ = viewport_;
    copyFormat_ = format;
  }
  c_->glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, viewport_.X, viewport_.Y);
  // The decoding program is built on first use, and its sampler is pointed at unit 0 once.
  if (!decodeProg_.Valid()) {
    std::string_view attribs[] = {"pos", "uv"};
    decodeProg_ = gl::CreateProgram(*c_, kBlitVertex, kDecodeFragment, attribs).value();
    state_->useProgram(*c_, decodeProg_);
    c_->Uniform1i(c_->GetUniformLocation(decodeProg_, "tex"), 0);
  }
  ensureQuad();
  state_->bindFramebuffer(*c_, GL_FRAMEBUFFER, fbo_);
  state_->setViewport(*c_, 0, 0, viewport_.X, viewport_.Y);
  // Blending is off so that the decoded colours replace what is in the texture.
  state_->set(*c_, GL_BLEND, false);
  drawQuad(decodeProg_, copy_);
}

// Draws the sRGB texture through the encoding curve into the framebuffer bound when the call is
// made. It then binds fbo_ and invalidates its colour attachment, so the driver need not keep that
// texture's contents. fbo_ is left bound.
void SRGBFBO::Blit() {
  // blitted_ records that prog_ exists, and Release deletes it only in that case.
  if (!blitted_) {
    std::string_view attribs[] = {"pos", "uv"};
    prog_ = gl::CreateProgram(*c_, kBlitVertex, kBlitFragment, attribs).value();
    state_->useProgram(*c_, prog_);
    c_->Uniform1i(c_->GetUniformLocation(prog_, "tex"), 0);
    ensureQuad();
    blitted_ = true;
  }
  drawQuad(prog_, tex_);
  state_->bindFramebuffer(*c_, GL_FRAMEBUFFER, fbo_);
  c_->InvalidateFramebuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
}

// Clearing c_ makes later calls no-ops, including the one from the destructor. Each optional
// object is deleted only if it was made.
void SRGBFBO::Release() {
  if (c_ == nullptr) return;
  state_->deleteFramebuffer(*c_, fbo_);
  state_->deleteTexture(*c_, tex_);
  if (quad_.V != 0) state_->deleteBuffer(*c_, quad_);
  if (blitted_) state_->deleteProgram(*c_, prog_);
  if (copy_.V != 0) state_->deleteTexture(*c_, copy_);
  if (decodeProg_.Valid()) state_->deleteProgram(*c_, decodeProg_);
  c_ = nullptr;
}

// Takes a snapshot of the GL state that the backend changes, for restoreState to put back. State
// that exists only on desktop GL or newer OpenGL ES versions is queried only there.
GLState Backend::queryState() {
  gl::Functions& f = *funcs_;
  GLState s;
  s.prog = gl::Program{static_cast<std::uint32_t>(f.GetBinding(GL_CURRENT_PROGRAM))};
  s.arrayBuf = gl::Buffer{static_cast<std::uint32_t>(f.GetBinding(GL_ARRAY_BUFFER_BINDING))};
  s.elemBuf = gl::Buffer{static_cast<std::uint32_t>(f.GetBinding(GL_ELEMENT_ARRAY_BUFFER_BINDING))};
  s.drawFBO = gl::Framebuffer{static_cast<std::uint32_t>(f.GetBinding(GL_FRAMEBUFFER_BINDING))};
  s.clearColor = f.GetFloat4(GL_COLOR_CLEAR_VALUE);
  s.viewport = f.GetInteger4(GL_VIEWPORT);
  s.scissor = f.IsEnabled(GL_SCISSOR_TEST);
  s.scissorBox = f.GetInteger4(GL_SCISSOR_BOX);
  bool es3 = !gles_ || glver_[0] >= 3;
  if (es3) {
    s.unpackRowLength = f.GetInteger(GL_UNPACK_ROW_LENGTH);
    s.packRowLength = f.GetInteger(GL_PACK_ROW_LENGTH);
  }
  s.blend.enable = f.IsEnabled(GL_BLEND);
  s.blend.srcRGB = static_cast<gl::Enum>(f.GetInteger(GL_BLEND_SRC_RGB));
  s.blend.dstRGB = static_cast<gl::Enum>(f.GetInteger(GL_BLEND_DST_RGB));
  s.blend.srcA = static_cast<gl::Enum>(f.GetInteger(GL_BLEND_SRC_ALPHA));
  s.blend.dstA = static_cast<gl::Enum>(f.GetInteger(GL_BLEND_DST_ALPHA));
  s.texUnits.active = static_cast<gl::Enum>(f.GetInteger(GL_ACTIVE_TEXTURE));
  if (!gles_) s.srgb = f.IsEnabled(0x8DB9);
  if (es3) {
    s.vertArray =
        gl::VertexArray{static_cast<std::uint32_t>(f.GetBinding(GL_VERTEX_ARRAY_BINDING))};
    s.readFBO =
        gl::Framebuffer{static_cast<std::uint32_t>(f.GetBinding(GL_READ_FRAMEBUFFER_BINDING))};
    s.uniBuf = gl::Buffer{static_cast<std::uint32_t>(f.GetBinding(GL_UNIFORM_BUFFER_BINDING))};
    // Only uniform binding points 0 and 1 are saved.
    for (int i = 0; i < 2; i++) {
      s.uniBufs[i] =
          gl::Buffer{static_cast<std::uint32_t>(f.GetBindingi(GL_UNIFORM_BUFFER_BINDING, i))};
    }
  } else {
    // On OpenGL ES 2 the read framebuffer is the draw framebuffer.
    s.readFBO = s.drawFBO;
  }
  // Storage buffers are queried only on OpenGL ES 3.1 and later: 3.1 and 4.0 qualify, 3.0 does
  // not.
  if (gles_ && (glver_[0] > 3 || (glver_[0] == 3 && glver_[1] >= 1))) {
    s.storeBuf =
        gl::Buffer{static_cast<std::uint32_t>(f.GetBinding(GL_SHADER_STORAGE_BUFFER_BINDING))};
    for (int i = 0; i < 4; i++) {
      s.storeBufs[i] = gl::Buffer{
          static_cast<std::uint32_t>(f.GetBindingi(GL_SHADER_STORAGE_BUFFER_BINDING, i))};
    }
  }
  gl::Enum active = s.texUnits.active;
  // A texture binding can be read only for the active unit, so each of units 0 and 1 is made
  // active in turn. The unit that was active before is then made active again, leaving GL
  // unchanged.
  for (int i = 0; i < 2; i++) {
    gl::Enum unit = GL_TEXTURE0 + static_cast<gl::Enum>(i);
    if (unit != s.texUnits.active) {
      f.ActiveTexture(unit);
      s.texUnits.active = unit;
    }
    s.texUnits.binds[i] =
        gl::Texture{static_cast<std::uint32_t>(f.GetBinding(GL_TEXTURE_BINDING_2D))};
  }
  if (s.texUnits.active != active) {
    f.ActiveTexture(active);
    s.texUnits.active = active;
  }
  // Saves attribute locations 0 to 4, the same five setupVertexArrays may change.
  for (int i = 0; i < 5; i++) {
    GLState::VertAttrib& a = s.vertAttribs[i];
    a.enabled = f.GetVertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_ENABLED) != 0;
    a.obj = f.GetVertexAttribBinding(i, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING);
    a.size = f.GetVertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_SIZE);
    a.typ = static_cast<gl::Enum>(f.GetVertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_TYPE));
    a.normalized = f.GetVertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED) != 0;
    a.stride = f.GetVertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_STRIDE);
    a.offset = f.GetVertexAttribPointer(i, GL_VERTEX_ATTRIB_ARRAY_POINTER);
  }
  return s;
}

// Puts back a snapshot from queryState through the cached GL state.
void Backend::restoreState(const GLState& s) {
  gl::Functions& f = *funcs_;
  GLState& c = glstate_;
  c.bindTexture(f, 0, s.texUnits.binds[0]);
  c.bindTexture(f, 1, s.texUnits.binds[1]);
  // bindTexture may switch the active unit, so the saved active unit is restored after both
  // texture bindings.
  c.activeTexture(f, s.texUnits.active);
  c.bindFramebuffer(f, GL_FRAMEBUFFER, s.drawFBO);
  bool es3 = !gles_ || glver_[0] >= 3;
  if (es3) c.bindFramebuffer(f, GL_READ_FRAMEBUFFER, s.readFBO);
  c.set(f, GL_BLEND, s.blend.enable);
  c.setBlendFuncSeparate(f, s.blend.srcRGB, s.blend.dstRGB, s.blend.srcA, s.blend.dstA);
  if (!gles_) c.set(f, 0x8DB9, s.srgb);
  // The vertex array goes back first, because the element buffer binding and the attribute
  // pointers below are part of its state.
  if (es3) c.bindVertexArray(f, s.vertArray);
  c.useProgram(f, s.prog);
  c.bindBuffer(f, GL_ELEMENT_ARRAY_BUFFER, s.elemBuf);
  if (es3) {
    // Binding a buffer to an indexed point also changes the generic binding, so the generic
    // uniform binding is restored after the indexed ones. The storage bindings follow the same
    // order.
    for (int i = 0; i < 2; i++) c.bindBufferBase(f, GL_UNIFORM_BUFFER, i, s.uniBufs[i]);
    c.bindBuffer(f, GL_UNIFORM_BUFFER, s.uniBuf);
  }
  if (gles_ && (glver_[0] > 3 || (glver_[0] == 3 && glver_[1] >= 1))) {
    for (int i = 0; i < 4; i++) c.bindBufferBase(f, GL_SHADER_STORAGE_BUFFER, i, s.storeBufs[i]);
    c.bindBuffer(f, GL_SHADER_STORAGE_BUFFER, s.storeBuf);
  }
  c.setClearColor(f, s.clearColor[0], s.clearColor[1], s.clearColor[2], s.clearColor[3]);
  // vertexAttribPointer is given each attribute's own buffer, so the saved GL_ARRAY_BUFFER binding
  // is restored only after this loop.
  for (int i = 0; i < 5; i++) {
    const GLState::VertAttrib& a = s.vertAttribs[i];
    c.setVertexAttribArray(f, i, a.enabled);
    // An attribute that never had a pointer keeps GL's defaults (size 4,
    // FLOAT); restoring size 0 would be an invalid call.
    if (a.size > 0 && a.obj.V != 0) {
      c.vertexAttribPointer(f, a.obj, i, a.size, a.typ, a.normalized, a.stride,
                            static_cast<int>(a.offset));
    }
  }
  c.bindBuffer(f, GL_ARRAY_BUFFER, s.arrayBuf);
  c.setViewport(f, s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
  // The scissor box is restored before the scissor test is enabled or disabled.
  c.setScissor(f, s.scissorBox[0], s.scissorBox[1], s.scissorBox[2], s.scissorBox[3]);
  c.set(f, GL_SCISSOR_TEST, s.scissor);
  // Row lengths exist only on desktop GL and OpenGL ES 3 and later, matching what queryState
  // saved.
  if (es3) {
    c.pixelStorei(f, GL_UNPACK_ROW_LENGTH, s.unpackRowLength);
    c.pixelStorei(f, GL_PACK_ROW_LENGTH, s.packRowLength);
  }
}

}  // namespace toolkit::gpu::internal::opengl
