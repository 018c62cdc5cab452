/*
 * Tests the OpenGL backend of the driver device against a real EGL context. DeviceTest makes a
 * surfaceless context and a device for each test, reaches the Backend's function table and state
 * cache by downcasting, and in TearDown expects no GL error to be left pending. Tests swap slots
 * of the function table to count or fake GL calls, draw small frames and read the pixels back to
 * check uploads, draws, blending and the sRGB encoding against the encoded/decoded reference
 * functions. Death tests cover the inputs the backend refuses by exiting with code 2.
 * WindowSurface repeats the sRGB path on an X window's default framebuffer, and the OpenGL ES 2
 * tests run their checks in a child process and report a failure as a non-empty string.
 */
#include "toolkit/gpu/internal/opengl/opengl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include <cstdlib>
#include <cstring>

#include "toolkit/internal/byteslice/byteslice.h"
#include "toolkit/internal/egl/testing.h"

// After gtest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/Xlib.h>

namespace toolkit::gpu::internal::opengl {
namespace {

using ::testing::HasSubstr;
namespace byteslice = toolkit::internal::byteslice;
namespace egl = toolkit::internal::egl;

// Counts the calls made through one slot of a function table, passing them
// on to the library. One counter per slot name per test binary.
#define KM_COUNT_CALLS(funcs, slot)          \
  static decltype((funcs).slot) orig_##slot; \
  static int calls_##slot;                   \
  orig_##slot = (funcs).slot;                \
  calls_##slot = 0;                          \
  (funcs).slot = [](auto... args) {          \
    calls_##slot++;                          \
    return orig_##slot(args...);             \
  };                                         \
  int& slot##Calls = calls_##slot

// Builds a vertex shader whose source reads only the vec2 attribute pos; callers pass the input
// list the pipeline layout is checked against, and may swap in their own GLSL, as
// VertexBufferOffsetsAndAttributesLeftOver does.
driver::ShaderSources vertexSources(std::vector<driver::InputLocation> inputs) {
  driver::ShaderSources s;
  s.Name = "test.vert";
  s.GLSL100ES = R"(#version 100
attribute vec2 pos;
void main() { gl_Position = vec4(pos, 0.0, 1.0); }
)";
  s.Inputs = std::move(inputs);
  return s;
}

// The declared uniform layout must agree with the uniforms() helper: color is three floats at byte
// 16, alpha one float at byte 28, and the block is 32 bytes, which is the size BindUniforms later
// demands.
driver::ShaderSources colorFragmentSources() {
  driver::ShaderSources s;
  s.Name = "test.frag";
  s.GLSL100ES = R"(#version 100
precision mediump float;
uniform vec3 color;
uniform float alpha;
void main() { gl_FragColor = vec4(color, alpha); }
)";
  // Each entry gives the name, the type, the component count and the byte offset inside the
  // uniform block.
  s.Uniforms.Locations = {{"color", driver::DataType::Float, 3, 16},
                          {"alpha", driver::DataType::Float, 1, 28}};
  s.Uniforms.Size = 32;
  return s;
}

class DeviceTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test gets a fresh context and device; any ASSERT failure here
  // skips the test body, and b_ stays null so TearDown skips its error check.
  void SetUp() override {
    // Death tests re-run the test in a fresh process: forking one with
    // llvmpipe's threads running is unsafe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto ctx = egl::testing::NewSurfacelessContext();
    ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
    // The context is kept in ctx_ for the whole test so that it stays current while the device
    // uses it.
    ctx_ = std::move(ctx).value();
    auto dev = driver::NewDevice(driver::OpenGL{});
    ASSERT_TRUE(dev.ok()) << dev.error().Message();
    dev_ = std::move(dev).value();
    // The downcast gives tests the backend's own function table, state cache and probe results,
    // which the driver interface does not expose.
    b_ = dynamic_cast<Backend*>(dev_.get());
    ASSERT_NE(b_, nullptr);
  }
  // Every test must leave GL without a pending error, so tests that provoke one on purpose drain
  // it with GetError before they end.
  void TearDown() override {
    if (b_ != nullptr) {
      EXPECT_EQ(b_->Funcs().GetError(), static_cast<gl::Enum>(GL_NO_ERROR));
    }
  }

  // Returns nullptr on failure after recording a non-fatal failure, so callers follow it with
  // ASSERT_NE to stop the test.
  std::unique_ptr<driver::Texture> newTexture(driver::TextureFormat format, int w, int h) {
    auto t = dev_->NewTexture(format, w, h, driver::TextureFilter::Nearest,
                              driver::TextureFilter::Nearest,
                              driver::BindingTexture | driver::BindingFramebuffer);
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? std::move(t).value() : nullptr;
  }

  // RGBA bytes of the whole texture, rows bottom first.
  std::vector<std::uint8_t> readAll(driver::Texture* t, int w, int h) {
    // Sized for tightly packed RGBA8 rows; the row stride passed to ReadPixels is w × 4, so for a
    // 4 × 3 texture that is 48 bytes with rows 16 bytes apart.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 4));
    base::Error err = t->ReadPixels(image::Rect(0, 0, w, h), px, w * 4);
    EXPECT_FALSE(err) << err.Message();
    return px;
  }

  // A pipeline drawing pos-only vertices in the uniform colour, blended as
  // premultiplied colour over the target when blend is set.
  std::unique_ptr<driver::Pipeline> colorPipeline(driver::Topology topo, bool blend = false) {
    // The single input pos sits at location 0 as two floats, matching the layout's one two-float
    // attribute at offset 0 with an 8-byte stride.
    auto vs = dev_->NewVertexShader(vertexSources({{"pos", 0, driver::DataType::Float, 2}}));
    EXPECT_TRUE(vs.ok()) << vs.error().Message();
    auto fs = dev_->NewFragmentShader(colorFragmentSources());
    EXPECT_TRUE(fs.ok()) << fs.error().Message();
    if (!vs.ok() || !fs.ok()) return nullptr;
    driver::PipelineDesc desc;
    desc.VertexShader = vs->get();
    desc.FragmentShader = fs->get();
    desc.VertexLayout = {{{driver::DataType::Float, 2, 0}}, 8};
    desc.Topology = topo;
    // One and OneMinusSrcAlpha give result = source + destination × (1 − source alpha), the
    // premultiplied over operator that FrameWithoutClearBlendsOverTheOutputInLinearLight checks.
    if (blend) {
      desc.BlendDesc = {true, driver::BlendFactor::One, driver::BlendFactor::OneMinusSrcAlpha};
    }
    auto p = dev_->NewPipeline(desc);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    (*vs)->Release();
    (*fs)->Release();
    return p.ok() ? std::move(p).value() : nullptr;
  }

  // Fills a 32-byte uniform buffer in the layout colorFragmentSources declares: floats 0 to 3 are
  // padding, floats 4 to 6 are the colour and float 7 is alpha at byte 28.
  std::unique_ptr<driver::Buffer> uniforms(float r, float g, float b, float a) {
    auto u = dev_->NewBuffer(driver::BindingUniforms, 32);
    EXPECT_TRUE(u.ok()) << u.error().Message();
    float rec[8] = {9, 9, 9, 9, r, g, b, a};  // The colour lives at byte 16.
    (*u)->Upload(byteslice::Slice(rec));
    return std::move(u).value();
  }

  // Held for the test's lifetime so the context outlives the device created on it.
  egl::Context ctx_;
  std::unique_ptr<driver::Device> dev_;
  // Non-owning view of dev_; set to null whenever dev_ is released, which also turns off
  // TearDown's error check.
  Backend* b_ = nullptr;
};

TEST_F(DeviceTest, ProbesFeaturesOnOpenGLES3) {
  // These expectations hold for the software renderer the tests run on, which offers an OpenGL ES
  // 3 context with float render targets and sRGB textures.
  EXPECT_TRUE(b_->GLVersion().ES);
  EXPECT_GE(b_->GLVersion().Major, 3);
  driver::Caps caps = dev_->Caps();
  EXPECT_TRUE(caps.BottomLeftOrigin);
  EXPECT_TRUE(driver::Has(caps.Features, driver::FeatureSRGB));
  EXPECT_TRUE(driver::Has(caps.Features, driver::FeatureFloatRenderTargets));
  EXPECT_GE(caps.MaxTextureSize, 2048);
  // Guards the dereference below, so a missing probe result fails the test instead of crashing it.
  ASSERT_TRUE(b_->FloatTriple().has_value());
  // llvmpipe renders to and blends 32-bit floats.
  EXPECT_EQ(*b_->FloatTriple(), (TextureTriple{GL_R32F, GL_RED, GL_FLOAT}));
  // The probe put back what it bound.
  EXPECT_EQ(b_->Funcs().GetBinding(GL_FRAMEBUFFER_BINDING), 0);
  // Texture unit 0's 2D binding must also be back at zero after the probe's trial textures.
  EXPECT_EQ(b_->Funcs().GetBinding(GL_TEXTURE_BINDING_2D), 0);
}

TEST_F(DeviceTest, FloatProbeReportsEveryAttemptAndFailsAtOnceWithoutCandidates) {
  // With an empty candidate list the probe fails at once, and the message lists the attempts as an
  // empty bracket.
  auto none = FloatTripleFor(b_->Funcs(), 2, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "floating point fbos not supported (attempted [])");
  // A context that takes the first candidate stops there; 32 bits need
  // both rendering and blending.
  struct {
    std::vector<std::string> exts;
    gl::Enum want;
  } cases[] = {
      {{"GL_EXT_color_buffer_half_float"}, GL_R16F},
      {{"GL_EXT_color_buffer_float"}, GL_R16F},
      {{"GL_EXT_float_blend"}, GL_R16F},
      {{"GL_EXT_float_blend", "GL_EXT_color_buffer_float"}, GL_R32F},
  };
  // Each case is probed on the test's own context; the extension list replaces what the context
  // reports.
  for (const auto& c : cases) {
    auto t = FloatTripleFor(b_->Funcs(), 3, c.exts);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    // The streamed size tells which case failed.
    EXPECT_EQ(t->internalFormat, c.want) << c.exts.size();
  }
}

// Each counted slot passes its calls on to GL, so the cache and GL stay in agreement, which the
// last two checks confirm.
TEST_F(DeviceTest, StateCacheSendsOnlyChanges) {
  gl::Functions& f = b_->Funcs();
  GLState& s = b_->State();
  KM_COUNT_CALLS(f, glBindFramebuffer);
  KM_COUNT_CALLS(f, glUseProgram);
  KM_COUNT_CALLS(f, glActiveTexture);
  KM_COUNT_CALLS(f, glBindTexture);
  KM_COUNT_CALLS(f, glClearColor);
  KM_COUNT_CALLS(f, glEnable);

  gl::Framebuffer fb = f.CreateFramebuffer();
  // The first bind of fb is sent and the second, same-name bind is not: one call in all.
  s.bindFramebuffer(f, GL_FRAMEBUFFER, fb);
  s.bindFramebuffer(f, GL_FRAMEBUFFER, fb);
  EXPECT_EQ(glBindFramebufferCalls, 1);
  // Binding READ_FRAMEBUFFER alone splits the draw and read bindings, which costs one more call.
  s.bindFramebuffer(f, GL_READ_FRAMEBUFFER, {});
  EXPECT_EQ(glBindFramebufferCalls, 2);
  // Draw and read now differ, so FRAMEBUFFER must be sent again.
  s.bindFramebuffer(f, GL_FRAMEBUFFER, fb);
  EXPECT_EQ(glBindFramebufferCalls, 3);
  // Restores the default framebuffer so the deletion of fb below leaves no dangling binding in the
  // cache.
  s.bindFramebuffer(f, GL_FRAMEBUFFER, {});

  // The cache starts from the context's own state, where program 0 is current, so unbinding the
  // program sends nothing.
  s.useProgram(f, {});
  EXPECT_EQ(glUseProgramCalls, 0);

  gl::Texture t = f.CreateTexture();
  // A change of texture unit costs one ActiveTexture call, and a change of name on that unit one
  // BindTexture call; repeating both on the same unit sends neither.
  s.bindTexture(f, 1, t);
  s.bindTexture(f, 1, t);
  EXPECT_EQ(glActiveTextureCalls, 1);
  EXPECT_EQ(glBindTextureCalls, 1);
  // Moving to unit 0 with the same texture still needs both calls, since each unit keeps its own
  // binding.
  s.bindTexture(f, 0, t);
  EXPECT_EQ(glActiveTextureCalls, 2);
  EXPECT_EQ(glBindTextureCalls, 2);
  // A deleted texture is forgotten: binding its name again is sent.
  s.deleteTexture(f, t);
  s.bindTexture(f, 0, t);
  EXPECT_EQ(glBindTextureCalls, 3);
  // Both units are unbound so that no cached binding is left naming a deleted texture.
  s.bindTexture(f, 0, {});
  s.bindTexture(f, 1, {});

  // The clear colour is compared as a whole: a change of alpha alone is enough to send it again.
  s.setClearColor(f, 0.5f, 0, 0, 1);
  s.setClearColor(f, 0.5f, 0, 0, 1);
  EXPECT_EQ(glClearColorCalls, 1);
  s.setClearColor(f, 0.5f, 0, 0, 0.5f);
  EXPECT_EQ(glClearColorCalls, 2);

  // Only the first enable of GL_BLEND is sent; setting false leaves blending off for the rest of
  // the test.
  s.set(f, GL_BLEND, true);
  s.set(f, GL_BLEND, true);
  EXPECT_EQ(glEnableCalls, 1);
  s.set(f, GL_BLEND, false);
  f.DeleteFramebuffer(fb);

  // The cache was filled from the context, so it agrees with GL.
  EXPECT_EQ(f.GetFloat4(GL_COLOR_CLEAR_VALUE), s.clearColor);
  EXPECT_EQ(f.GetInteger(GL_ACTIVE_TEXTURE), static_cast<int>(s.texUnits.active));
}

// Every unsupported argument here stops the process with exit code 2 and the quoted message,
// instead of reaching GL.
TEST_F(DeviceTest, UnknownStateTargetsStopTheProcess) {
  gl::Functions& f = b_->Funcs();
  GLState& s = b_->State();
  EXPECT_EXIT(s.bindFramebuffer(f, GL_TEXTURE_2D, {}), ::testing::ExitedWithCode(2),
              "unknown target");
  EXPECT_EXIT(s.bindBuffer(f, GL_TEXTURE_2D, {}), ::testing::ExitedWithCode(2),
              "unknown buffer target");
  EXPECT_EXIT(s.set(f, GL_DEPTH_TEST, true), ::testing::ExitedWithCode(2), "unknown enable");
  EXPECT_EXIT(s.pixelStorei(f, GL_UNPACK_ALIGNMENT, 1), ::testing::ExitedWithCode(2),
              "unsupported PixelStorei pname");
  // Unit 2 is already out of the range of texture units the cache accepts.
  EXPECT_EXIT(s.bindTexture(f, 2, {}), ::testing::ExitedWithCode(2), "texture unit index 2");
}

// Uploads a 3 × 2 block into a 4 × 3 texture at (1, 1) from rows 20 bytes apart, then checks that
// each pixel landed at its source coordinates offset by one.
TEST_F(DeviceTest, StridedUploadReadsBack) {
  auto t = newTexture(driver::TextureFormat::RGBA8, 4, 3);
  ASSERT_NE(t, nullptr);
  // A 3 × 2 window into a 5-pixel-wide source whose pixels hold their own
  // coordinates; the buffer ends right after the last row's third pixel.
  constexpr int kSrcWidth = 5, kStride = kSrcWidth * 4;
  // 20 + 12 = 32 bytes: one full row plus three pixels, the least GL reads for two rows of three
  // pixels at a 20-byte stride.
  std::vector<std::uint8_t> src(static_cast<std::size_t>(kStride + 3 * 4));
  for (int y = 0; y < 2; y++) {
    for (int x = 0; x < 3; x++) {
      std::uint8_t* p = &src[static_cast<std::size_t>(y * kStride + x * 4)];
      p[0] = static_cast<std::uint8_t>(10 * x + 1);
      p[1] = static_cast<std::uint8_t>(10 * y + 1);
      p[2] = 7;
      p[3] = 255;
    }
  }
  // The stride of 20 bytes is 5 pixels, so the upload sets the cached unpack row length to 5.
  t->Upload(image::Pt(1, 1), image::Pt(3, 2), src, kStride);
  EXPECT_EQ(b_->State().unpackRowLength, kSrcWidth);
  auto px = readAll(t.get(), 4, 3);
  for (int y = 0; y < 3; y++) {
    for (int x = 0; x < 4; x++) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
      const std::uint8_t* p = &px[static_cast<std::size_t>((y * 4 + x) * 4)];
      // The upload covers x in 1..3 and y in 1..2; since rows read back bottom first, y here is
      // GL's row number, the same one the upload origin uses.
      bool inside = x >= 1 && x < 4 && y >= 1 && y < 3;
      if (inside) {
        EXPECT_EQ(p[0], 10 * (x - 1) + 1);
        EXPECT_EQ(p[1], 10 * (y - 1) + 1);
        EXPECT_EQ(p[3], 255);
      } else {
        EXPECT_EQ(p[3], 0);  // Never uploaded: still the cleared storage.
      }
    }
  }
  // A tight upload sets the row length back to 0.
  std::vector<std::uint8_t> tight(4 * 4);
  // 16 bytes per row for 4 pixels is tight, so the row length goes back to 0 and later uploads are
  // not skewed by the earlier stride.
  t->Upload(image::Pt(0, 0), image::Pt(4, 1), tight, 16);
  EXPECT_EQ(b_->State().unpackRowLength, 0);
}

TEST_F(DeviceTest, UploadShorterThanTheStridedLengthStops) {
  auto t = newTexture(driver::TextureFormat::RGBA8, 4, 3);
  ASSERT_NE(t, nullptr);
  // Width × height × 4 bytes is not enough when rows are 20 bytes apart:
  // GL would read (2 - 1) × 20 + 3 × 4 = 32.
  std::vector<std::uint8_t> src(3 * 2 * 4);
  // The check happens before any GL call, and the process exits with code 2 quoting both sizes.
  EXPECT_EXIT(t->Upload(image::Pt(0, 0), image::Pt(3, 2), src, 20), ::testing::ExitedWithCode(2),
              "size 32 larger than data 24");
}

// Replaces glTexStorage2D to record the level count it is asked for, and counts glGenerateMipmap
// calls.
TEST_F(DeviceTest, MipmappedTexturesGetEveryLevelAndRegenerateOnUpload) {
  gl::Functions& f = b_->Funcs();
  // Statics, because the replacement must be a lambda without captures to fit the function table's
  // plain function pointer slot.
  static int levels;
  static decltype(f.glTexStorage2D) origStorage;
  origStorage = f.glTexStorage2D;
  f.glTexStorage2D = [](GLenum target, GLsizei n, GLenum fmt, GLsizei w, GLsizei h) {
    levels = n;
    origStorage(target, n, fmt, w, h);
  };
  KM_COUNT_CALLS(f, glGenerateMipmap);
  auto t =
      dev_->NewTexture(driver::TextureFormat::SRGBA, 300, 200, driver::TextureFilter::LinearMipmap,
                       driver::TextureFilter::Linear, driver::BindingTexture);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // A full chain for 300 × 200 has floor(log2(300)) + 1 = 8 + 1 = 9 levels, halving down to 1 × 1.
  EXPECT_EQ(levels, 9);
  std::vector<std::uint8_t> px(300 * 200 * 4, 255);
  (*t)->Upload(image::Pt(0, 0), image::Pt(300, 200), px, 300 * 4);
  // One upload with a mipmapped minification filter regenerates the lower levels once.
  EXPECT_EQ(glGenerateMipmapCalls, 1);
}

// Draws six indices starting at index 6, so only the right-half quad may be filled, in the uniform
// colour.
TEST_F(DeviceTest, UniformsReachTheShaderAndIndexedDrawsHonourTheFirstIndex) {
  constexpr int kWidth = 8, kHeight = 8;
  auto target = newTexture(driver::TextureFormat::RGBA8, kWidth, kHeight);
  auto pipe = colorPipeline(driver::Topology::Triangles);
  ASSERT_NE(target, nullptr);
  ASSERT_NE(pipe, nullptr);
  // Vertices 0-3: the left half; 4-7: the right half.
  const float verts[] = {-1, -1, 0, -1, -1, 1, 0, 1,  //
                         0,  -1, 1, -1, 0,  1, 1, 1};
  auto vbuf = dev_->NewImmutableBuffer(driver::BindingVertices, byteslice::Slice(verts));
  ASSERT_TRUE(vbuf.ok()) << vbuf.error().Message();
  // Indices 0-5 cover the left half; 6-11 the right half.
  const std::uint16_t idx[] = {0, 1, 2, 2, 1, 3, 4, 5, 6, 6, 5, 7};
  auto ibuf = dev_->NewImmutableBuffer(driver::BindingIndices, byteslice::Slice(idx));
  ASSERT_TRUE(ibuf.ok()) << ibuf.error().Message();
  auto u = uniforms(1.0f, 0.5f, 0.25f, 1.0f);

  dev_->BeginRenderPass(target.get(), {driver::LoadAction::Clear, {0, 0, 0, 0}});
  dev_->Viewport(0, 0, kWidth, kHeight);
  dev_->BindPipeline(pipe.get());
  dev_->BindUniforms(u.get());
  dev_->BindVertexBuffer(vbuf->get(), 0);
  dev_->BindIndexBuffer(ibuf->get());
  // Skipping the first six indices must leave the left half cleared; a draw from index 0 would
  // fill it.
  dev_->DrawElements(6, 6);
  dev_->EndRenderPass();

  // The target is RGBA8 and no frame is begun, so no sRGB emulation applies and the bytes are the
  // shader's colour scaled to 0..255.
  auto px = readAll(target.get(), kWidth, kHeight);
  auto at = [&](int x, int y) { return &px[static_cast<std::size_t>((y * kWidth + x) * 4)]; };
  EXPECT_EQ(at(1, 4)[3], 0) << "left half drawn: the first index was ignored";
  const std::uint8_t* right = at(6, 4);
  EXPECT_EQ(right[0], 255);
  // 0.5 × 255 = 127.5 and 0.25 × 255 = 63.75; depending on rounding the bytes may be 127 or 128
  // and 63 or 64, hence the tolerance of 1.
  EXPECT_NEAR(right[1], 128, 1);
  EXPECT_NEAR(right[2], 64, 1);
  EXPECT_EQ(right[3], 255);
}

// The first pipeline enables attributes 0, 1 and 2; switching to a pos-only pipeline must disable
// 1 and 2, both in the cache and in GL.
TEST_F(DeviceTest, VertexBufferOffsetsAndAttributesLeftOver) {
  // A three-input layout followed by a one-input one: attributes 1 and 2 of
  // the first must not stay enabled for the second.
  driver::ShaderSources vs3 = vertexSources({{"pos", 0, driver::DataType::Float, 2},
                                             {"a1", 1, driver::DataType::Float, 1},
                                             {"a2", 2, driver::DataType::Float, 1}});
  // a1 and a2 are multiplied by zero so they never move a vertex, yet they stay active inputs of
  // the program.
  vs3.GLSL100ES = R"(#version 100
attribute vec2 pos;
attribute float a1;
attribute float a2;
void main() { gl_Position = vec4(pos + vec2(a1 * a2 * 0.0), 0.0, 1.0); }
)";
  auto vs = dev_->NewVertexShader(vs3);
  ASSERT_TRUE(vs.ok()) << vs.error().Message();
  auto fs = dev_->NewFragmentShader(colorFragmentSources());
  ASSERT_TRUE(fs.ok()) << fs.error().Message();
  driver::PipelineDesc desc;
  desc.VertexShader = vs->get();
  desc.FragmentShader = fs->get();
  // Three inputs at byte offsets 0, 8 and 12 within a 16-byte vertex.
  desc.VertexLayout = {{{driver::DataType::Float, 2, 0},
                        {driver::DataType::Float, 1, 8},
                        {driver::DataType::Float, 1, 12}},
                       16};
  auto p3 = dev_->NewPipeline(desc);
  ASSERT_TRUE(p3.ok()) << p3.error().Message();
  auto p1 = colorPipeline(driver::Topology::TriangleStrip);
  ASSERT_NE(p1, nullptr);

  auto target = newTexture(driver::TextureFormat::RGBA8, 4, 4);
  // A 256-byte buffer holding 64 floats; the quad goes at float 16, which is byte 16 × 4 = 64.
  auto vbuf = dev_->NewBuffer(driver::BindingVertices, 256);
  ASSERT_TRUE(vbuf.ok());
  std::vector<float> data(64, 0);
  // A full-screen strip of pos-only vertices at byte 64.
  const float quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  std::copy(std::begin(quad), std::end(quad), data.begin() + 16);
  (*vbuf)->Upload(byteslice::Slice(data));
  auto u = uniforms(0, 1, 0, 1);

  dev_->BeginRenderPass(target.get(), {driver::LoadAction::Clear, {0, 0, 0, 0}});
  dev_->Viewport(0, 0, 4, 4);
  dev_->BindPipeline(p3->get());
  dev_->BindUniforms(u.get());
  dev_->BindVertexBuffer(vbuf->get(), 0);
  // A zero-vertex draw draws nothing but still applies the pipeline's attribute state, so
  // attribute 2 is enabled afterwards.
  dev_->DrawArrays(0, 0);
  EXPECT_TRUE(b_->State().vertAttribs[2].enabled);
  dev_->BindPipeline(p1.get());
  dev_->BindUniforms(u.get());
  // The offset of 64 bytes makes the pos-only pipeline read the quad that starts at float 16.
  dev_->BindVertexBuffer(vbuf->get(), 64);
  dev_->DrawArrays(0, 4);
  EXPECT_FALSE(b_->State().vertAttribs[1].enabled);
  EXPECT_FALSE(b_->State().vertAttribs[2].enabled);
  // Checks GL itself, not only the cache: attribute 2 is off and attribute 0's pointer is the
  // buffer offset 64.
  EXPECT_EQ(b_->Funcs().GetVertexAttrib(2, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 0);
  EXPECT_EQ(b_->Funcs().GetVertexAttribPointer(0, GL_VERTEX_ATTRIB_ARRAY_POINTER), 64u);
  auto px = readAll(target.get(), 4, 4);
  // Pixel (0, 0) holds the uniform green with full alpha, so the strip drew from offset 64 and not
  // from the zeroes at the start.
  EXPECT_EQ(px[1], 255);
  EXPECT_EQ(px[3], 255);
  (*vs)->Release();
  (*fs)->Release();
}

// The vertex shader declares three inputs; each case's layout breaks the match in one way and must
// yield exactly the quoted error.
TEST_F(DeviceTest, PipelineLayoutMustMatchTheVertexShader) {
  auto vs = dev_->NewVertexShader(vertexSources({{"pos", 0, driver::DataType::Float, 2},
                                                 {"uv", 1, driver::DataType::Float, 2},
                                                 {"w", 2, driver::DataType::Float, 1}}));
  ASSERT_TRUE(vs.ok()) << vs.error().Message();
  auto fs = dev_->NewFragmentShader(colorFragmentSources());
  ASSERT_TRUE(fs.ok()) << fs.error().Message();
  struct Case {
    std::vector<driver::InputDesc> inputs;
    const char* want;
  } cases[] = {
      {{{driver::DataType::Float, 2, 0}, {driver::DataType::Float, 2, 8}},
       "opengl: got 2 inputs, expected 3"},
      {{{driver::DataType::Float, 2, 0},
        {driver::DataType::Float, 3, 8},
        {driver::DataType::Float, 1, 20}},
       "opengl: data size mismatch for \"uv\": got 3 expected 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    driver::PipelineDesc desc;
    desc.VertexShader = vs->get();
    desc.FragmentShader = fs->get();
    // The 24-byte stride is the same for both cases; the errors come from the input count and the
    // per-input component count.
    desc.VertexLayout = {c.inputs, 24};
    auto p = dev_->NewPipeline(desc);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.want);
  }
  driver::ShaderSources bad = colorFragmentSources();
  // Source that cannot compile; the error must report a shader compilation failure.
  bad.GLSL100ES = "#version 100\nvoid main() { oops }\n";
  auto f = dev_->NewFragmentShader(bad);
  ASSERT_FALSE(f.ok());
  EXPECT_THAT(f.error().Message(), HasSubstr("shader compilation failed: "));
  // The failed compile may leave a GL error; draining it keeps TearDown's no-error check from
  // failing.
  b_->Funcs().GetError();
}

// Counts glBufferData and glBufferSubData: creating and full-size uploads go through BufferData,
// smaller uploads through BufferSubData.
TEST_F(DeviceTest, BufferUploadsRespecifyOrUpdateInPlace) {
  gl::Functions& f = b_->Funcs();
  KM_COUNT_CALLS(f, glBufferData);
  KM_COUNT_CALLS(f, glBufferSubData);
  auto buf = dev_->NewBuffer(driver::BindingVertices, 16);
  ASSERT_TRUE(buf.ok()) << buf.error().Message();
  EXPECT_EQ(glBufferDataCalls, 1);  // The allocation.
  const std::uint8_t full[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  (*buf)->Upload(full);
  // A 16-byte upload into a 16-byte buffer counts as full, so the store is given again with
  // BufferData.
  EXPECT_EQ(glBufferDataCalls, 2);
  const std::uint8_t head[4] = {41, 42, 43, 44};
  (*buf)->Upload(head);
  // Four bytes into sixteen update in place; bytes 4 to 15 must keep the earlier full upload.
  EXPECT_EQ(glBufferSubDataCalls, 1);

  // Read the store back through a mapping.
  dev_->BindVertexBuffer(buf->get(), 0);
  auto pipe = colorPipeline(driver::Topology::TriangleStrip);
  ASSERT_NE(pipe, nullptr);
  dev_->BindPipeline(pipe.get());
  dev_->DrawArrays(0, 0);  // Binds the buffer to ARRAY_BUFFER for the attributes.
  // Mapping is an ES 3 entry point, so its slot can be null on other contexts.
  ASSERT_NE(f.glMapBufferRange, nullptr);
  auto* mapped =
      static_cast<const std::uint8_t*>(f.glMapBufferRange(GL_ARRAY_BUFFER, 0, 16, GL_MAP_READ_BIT));
  ASSERT_NE(mapped, nullptr);
  std::vector<std::uint8_t> got(mapped, mapped + 16);
  f.glUnmapBuffer(GL_ARRAY_BUFFER);
  // The first four bytes come from the partial upload, the rest from the full one, so SubData
  // started at offset 0.
  EXPECT_EQ(got,
            (std::vector<std::uint8_t>{41, 42, 43, 44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));

  const std::uint8_t tooMuch[17] = {};
  // Seventeen bytes into a 16-byte buffer stop the process rather than growing the buffer.
  EXPECT_EXIT((*buf)->Upload(tooMuch), ::testing::ExitedWithCode(2), "buffer size overflow");
  auto imm = dev_->NewImmutableBuffer(driver::BindingVertices, full);
  ASSERT_TRUE(imm.ok());
  EXPECT_EXIT((*imm)->Upload(head), ::testing::ExitedWithCode(2), "immutable buffer");
}

// Uniform buffers are held in memory, not in GL: creating one generates no GL buffer.
TEST_F(DeviceTest, UniformBuffersLiveInMemory) {
  gl::Functions& f = b_->Funcs();
  KM_COUNT_CALLS(f, glGenBuffers);
  auto u = dev_->NewBuffer(driver::BindingUniforms, 64);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(glGenBuffersCalls, 0);
  std::uint8_t rec[64];
  for (int i = 0; i < 64; i++) rec[i] = static_cast<std::uint8_t>(i);
  (*u)->Upload(rec);
  std::uint8_t back[64] = {};
  // Download returns an error value, so EXPECT_FALSE means success, and the bytes must be the
  // uploaded ones.
  EXPECT_FALSE((*u)->Download(back));
  EXPECT_EQ(std::memcmp(rec, back, 64), 0);

  // A uniform buffer cannot share its binding with any other kind, since it has no GL buffer to
  // bind.
  auto both = dev_->NewBuffer(driver::BindingUniforms | driver::BindingVertices, 64);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Message(), "uniforms buffers cannot be bound as anything else");

  auto pipe = colorPipeline(driver::Topology::TriangleStrip);
  ASSERT_NE(pipe, nullptr);
  dev_->BindPipeline(pipe.get());
  auto small = dev_->NewBuffer(driver::BindingUniforms, 16);
  ASSERT_TRUE(small.ok());
  // The bound pipeline's fragment shader declares a 32-byte uniform block, so a 16-byte buffer is
  // refused with both sizes in the message.
  EXPECT_EXIT(dev_->BindUniforms(small->get()), ::testing::ExitedWithCode(2),
              "uniform buffer too small, got 16 need 32");
}

// sRGB output: the renderer draws linear values; the output must hold them
// sRGB-encoded.
TEST_F(DeviceTest, LinearTargetIsEncodedThroughTheEmulationFramebuffer) {
  // Renders a cleared frame into a linear RGBA8 output and checks that the bytes come out
  // sRGB-encoded.
  constexpr int kWidth = 4, kHeight = 4;
  auto out = newTexture(driver::TextureFormat::RGBA8, kWidth, kHeight);
  ASSERT_NE(out, nullptr);
  // The frame returned is the texture to draw into; with a linear output it is the emulation
  // framebuffer's, not out itself.
  driver::Texture* frame = dev_->BeginFrame(out.get(), true, image::Pt(kWidth, kHeight));
  EXPECT_TRUE(b_->EmulatingSRGB());
  dev_->BeginRenderPass(frame, {driver::LoadAction::Clear, {0.5f, 0.002f, 1.0f, 1.0f}});
  dev_->Viewport(0, 0, kWidth, kHeight);
  dev_->EndRenderPass();
  dev_->EndFrame();
  auto px = readAll(out.get(), kWidth, kHeight);
  EXPECT_NEAR(px[0], 188, 1);  // 1.055 × 0.5^(1/2.4) − 0.055 = 0.7354.
  EXPECT_NEAR(px[1], 7, 1);    // 12.92 × 0.002 = 0.0258.
  EXPECT_EQ(px[2], 255);
  EXPECT_EQ(px[3], 255);
  // The emulation framebuffer, not the output, stays bound.
  EXPECT_NE(b_->State().drawFBO, gl::Framebuffer{});
  // The cache's draw framebuffer must be the name GL actually has bound.
  EXPECT_EQ(b_->Funcs().GetBinding(GL_FRAMEBUFFER_BINDING),
            static_cast<int>(b_->State().drawFBO.V));

  // The feature check's (0, 0) frame drops the emulation.
  dev_->BeginFrame(nullptr, false, image::Pt(0, 0));
  EXPECT_FALSE(b_->EmulatingSRGB());
  dev_->EndFrame();
}

// An sRGB output keeps 0 and 255 as they are, so bytes can be compared exactly without any
// encoding tolerance.
TEST_F(DeviceTest, ScissorCutsClearsAndEveryFrameStartsWithout) {
  constexpr int kWidth = 8, kHeight = 8;
  auto out = newTexture(driver::TextureFormat::SRGBA, kWidth, kHeight);
  ASSERT_NE(out, nullptr);
  gl::Functions& f = b_->Funcs();
  driver::Texture* frame = dev_->BeginFrame(out.get(), true, image::Pt(kWidth, kHeight));
  dev_->BeginRenderPass(frame, {driver::LoadAction::Clear, {0, 0, 0, 1}});
  // The rect runs from (2, 3) to (5, 4), which GL holds as origin (2, 3) with width 3 and height
  // 1.
  dev_->Scissor(true, image::Rect(2, 3, 5, 4));
  EXPECT_TRUE(f.IsEnabled(GL_SCISSOR_TEST));
  EXPECT_EQ(f.GetInteger4(GL_SCISSOR_BOX), (std::array<int, 4>{2, 3, 3, 1}));
  // This clear is cut to the scissor box: three white pixels on row 3 over the black first clear.
  dev_->BeginRenderPass(frame, {driver::LoadAction::Clear, {1, 1, 1, 1}});
  // Left on by mistake: the end of the frame turns it off.
  dev_->EndFrame();
  EXPECT_FALSE(f.IsEnabled(GL_SCISSOR_TEST));
  auto px = readAll(out.get(), kWidth, kHeight);
  int white = 0;
  for (int y = 0; y < kHeight; y++) {
    for (int x = 0; x < kWidth; x++) {
      // Pixels 2, 3 and 4 of row 3 are the only white ones; any other white pixel means the clear
      // was not cut.
      bool in = x >= 2 && x < 5 && y == 3;
      EXPECT_EQ(px[size_t(y * kWidth + x) * 4], in ? 255 : 0) << x << "," << y;
      white += px[size_t(y * kWidth + x) * 4] == 255;
    }
  }
  EXPECT_EQ(white, 3);
  // A scissor on at the start of a frame does not cut it.
  dev_->Scissor(true, image::Rect(0, 0, 1, 1));
  frame = dev_->BeginFrame(out.get(), true, image::Pt(kWidth, kHeight));
  EXPECT_FALSE(f.IsEnabled(GL_SCISSOR_TEST));
  dev_->BeginRenderPass(frame, {driver::LoadAction::Clear, {1, 1, 1, 1}});
  dev_->EndFrame();
  px = readAll(out.get(), kWidth, kHeight);
  // Pixel (7, 7) lies outside the 1 × 1 box at the origin, so white there shows the clear covered
  // the whole frame.
  EXPECT_EQ(px[size_t(7 * kWidth + 7) * 4], 255);
}

// An sRGB texture is encoded by GL when it is drawn into, so the device draws into it directly.
TEST_F(DeviceTest, SRGBTargetTakesNoEmulation) {
  constexpr int kWidth = 4, kHeight = 4;
  auto out = newTexture(driver::TextureFormat::SRGBA, kWidth, kHeight);
  ASSERT_NE(out, nullptr);
  driver::Texture* frame = dev_->BeginFrame(out.get(), true, image::Pt(kWidth, kHeight));
  // No emulation is in play, so the clear goes straight into out.
  EXPECT_FALSE(b_->EmulatingSRGB());
  dev_->BeginRenderPass(frame, {driver::LoadAction::Clear, {0.5f, 0.5f, 0.5f, 1}});
  dev_->EndFrame();
  auto px = readAll(out.get(), kWidth, kHeight);
  EXPECT_NEAR(px[0], 188, 1);  // GL encodes into the sRGB texture itself.
}

// A failed query of the output's encoding must be taken as a linear output, and so must turn the
// emulation on.
TEST_F(DeviceTest, AFailedEncodingQueryCountsAsLinear) {
  gl::Functions& f = b_->Funcs();
  auto out = newTexture(driver::TextureFormat::SRGBA, 4, 4);
  ASSERT_NE(out, nullptr);
  // A first, successful query leaves SRGB (0x8C40) behind in the table's
  // scratch space; the failing one below must not pick it up.
  dev_->BeginFrame(out.get(), true, image::Pt(4, 4));
  ASSERT_FALSE(b_->EmulatingSRGB());
  dev_->EndFrame();
  // Static so that the captureless replacement below can call it while still fitting the function
  // pointer slot.
  static decltype(f.glGetFramebufferAttachmentParameteriv) orig;
  orig = f.glGetFramebufferAttachmentParameteriv;
  f.glGetFramebufferAttachmentParameteriv = [](GLenum target, GLenum attachment, GLenum,
                                               GLint* params) {
    orig(target, attachment, 0, params);  // An invalid name: GL_INVALID_ENUM, nothing written.
  };
  // For TearDown's error check to pass, this frame must leave no GL_INVALID_ENUM from the stub
  // pending.
  dev_->BeginFrame(out.get(), true, image::Pt(4, 4));
  EXPECT_TRUE(b_->EmulatingSRGB());
  dev_->EndFrame();
  // Restores the real slot so the rest of the test binary queries GL normally.
  f.glGetFramebufferAttachmentParameteriv = orig;
}

// The sRGB byte of a linear value, and the linear value of an sRGB byte.
int encoded(double v) {
  // Standard sRGB encoding: linear above 0.0031308 follows the power curve, below it the linear
  // segment; for example 0.002 gives 12.92 × 0.002 × 255 = 6.59, which rounds to 7.
  double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return static_cast<int>(std::lround(e * 255));
}
// Inverse of encoded: 188 / 255 = 0.7373, then ((0.7373 + 0.055) / 1.055)^2.4 ≈ 0.503, so a byte
// decodes to close to the linear value it came from.
double decoded(int v) {
  double c = v / 255.0;
  // The 0.04045 threshold is the encoded image of 0.0031308, so each branch inverts the matching
  // branch of encoded.
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// A frame without a clear must decode the output, blend in linear light and encode again. For
// half-covered black over white the expected value is 0 + 1 × 0.5 = 0.5, encoded as 188; blending
// the stored bytes directly would give 128.
TEST_F(DeviceTest, FrameWithoutClearBlendsOverTheOutputInLinearLight) {
  constexpr int kWidth = 4, kHeight = 4;
  struct {
    std::array<std::uint8_t, 4> output;  // sRGB bytes already there.
    std::array<float, 4> drawn;          // Linear, premultiplied.
    // clang-format off
  } cases[] = {
      {{0, 0, 0, 255}, {0.5f, 0.5f, 0.5f, 0.5f}},  // Half-covered white over black.
      {{255, 255, 255, 255}, {0, 0, 0, 0.5f}},     // Half-covered black over white.
      {{0, 200, 0, 255}, {0.5f, 0, 0, 0.5f}},
      {{30, 160, 90, 255}, {0.2f, 0.1f, 0.05f, 0.25f}},
      {{10, 20, 250, 128}, {0, 0, 0, 0}},          // Nothing drawn: unchanged.
  };
  // clang-format on
  auto pipe = colorPipeline(driver::Topology::TriangleStrip, true);
  // The pipeline blends as premultiplied over, so the drawn colour is already multiplied by its
  // alpha.
  ASSERT_NE(pipe, nullptr);
  // A strip covering x from −1 to 0, the left two columns of the 4-pixel-wide output.
  const float left[] = {-1, -1, 0, -1, -1, 1, 0, 1};
  auto vbuf = dev_->NewImmutableBuffer(driver::BindingVertices, byteslice::Slice(left));
  ASSERT_TRUE(vbuf.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.output[0]) << "," << int(c.output[1]) << ","
                                      << int(c.output[2]) << " under " << c.drawn[3]);
    // A fresh output per case, so no case sees the result of another.
    auto out = newTexture(driver::TextureFormat::RGBA8, kWidth, kHeight);
    ASSERT_NE(out, nullptr);
    std::vector<std::uint8_t> fill;
    for (int i = 0; i < kWidth * kHeight; i++)
      fill.insert(fill.end(), c.output.begin(), c.output.end());
    // Fills every pixel with the case's bytes; the frame must keep them, since it begins without a
    // clear.
    out->Upload(image::Pt(0, 0), image::Pt(kWidth, kHeight), fill, kWidth * 4);
    // Drawn into the left half only, with the renderer's blending.
    driver::Texture* frame = dev_->BeginFrame(out.get(), false, image::Pt(kWidth, kHeight));
    ASSERT_TRUE(b_->EmulatingSRGB());
    auto u = uniforms(c.drawn[0], c.drawn[1], c.drawn[2], c.drawn[3]);
    // Keep loads the existing output into the frame instead of clearing it.
    dev_->BeginRenderPass(frame, {driver::LoadAction::Keep, {}});
    dev_->Viewport(0, 0, kWidth, kHeight);
    dev_->BindPipeline(pipe.get());
    dev_->BindUniforms(u.get());
    dev_->BindVertexBuffer(vbuf->get(), 0);
    dev_->DrawArrays(0, 4);
    dev_->EndRenderPass();
    dev_->EndFrame();
    auto px = readAll(out.get(), kWidth, kHeight);
    const std::uint8_t* l = &px[0];
    // Pixel (3, 0), on the right half the strip never covers.
    const std::uint8_t* r = &px[3 * 4];
    // The share of the destination kept by the over operator: 1 − alpha of the drawn colour.
    double keep = 1 - c.drawn[3];
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(r[i], c.output[i]) << i;  // Untouched where the frame drew nothing.
      // Colour is blended in linear light: the stored byte is decoded, scaled by keep, the drawn
      // value added, and the sum encoded.
      EXPECT_NEAR(l[i], encoded(c.drawn[i] + decoded(c.output[i]) * keep), 1) << i;
    }
    // Alpha is not sRGB-encoded: for the last case 128 stays 128, and on the left 0.5 + 1 × 0.5 =
    // 1 gives 255.
    EXPECT_EQ(r[3], c.output[3]);
    // Alpha is blended directly on the 0..1 scale, with no decoding or encoding step.
    EXPECT_NEAR(l[3], std::lround(255 * (c.drawn[3] + c.output[3] / 255.0 * keep)), 1);
  }
}

// Drives the emulation framebuffer on its own, counting glTexImage2D to see when its texture is
// reallocated.
TEST_F(DeviceTest, EmulationFramebufferReallocatesOnlyOnResizeAndRetriesAfterFailure) {
  gl::Functions& f = b_->Funcs();
  auto s = NewSRGBFBO(f, b_->State());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  KM_COUNT_CALLS(f, glTexImage2D);
  // Refresh returns an error value; false means success. Two distinct sizes cost one TexImage2D
  // each, and a repeat of 80 × 60 costs none.
  EXPECT_FALSE((*s)->Refresh(image::Pt(76, 52)));
  EXPECT_FALSE((*s)->Refresh(image::Pt(80, 60)));
  EXPECT_FALSE((*s)->Refresh(image::Pt(80, 60)));
  EXPECT_EQ(glTexImage2DCalls, 2);
  // A zero width is refused before any allocation, so the count stays at 2.
  EXPECT_EQ((*s)->Refresh(image::Pt(0, 60)).Message(), "srgb: zero-sized framebuffer");

  static decltype(f.glCheckFramebufferStatus) origStatus;
  origStatus = f.glCheckFramebufferStatus;
  // Forces every completeness check to fail, so Refresh must report the size and the status.
  f.glCheckFramebufferStatus = [](GLenum) -> GLenum { return GL_FRAMEBUFFER_UNSUPPORTED; };
  // Still one more TexImage2D, making 3, since the texture is sized before the check.
  base::Error err = (*s)->Refresh(image::Pt(90, 70));
  EXPECT_EQ(err.Message(), "sRGB framebuffer incomplete (90x70), status: 0x8cdd error: 0");
  f.glCheckFramebufferStatus = origStatus;
  // The failed size was not taken as done: the same size is tried again.
  EXPECT_FALSE((*s)->Refresh(image::Pt(90, 70)));
  // The failed 90 × 70 was not remembered as the current size, so the retry allocates again: 2 + 1
  // + 1 = 4.
  EXPECT_EQ(glTexImage2DCalls, 4);
  // After the successful retry the framebuffer bound to GL_FRAMEBUFFER is complete.
  EXPECT_EQ(f.CheckFramebufferStatus(GL_FRAMEBUFFER),
            static_cast<gl::Enum>(GL_FRAMEBUFFER_COMPLETE));
  (*s)->Release();
}

// A render target type the backend does not know stops the process, and the message names the
// type.
TEST_F(DeviceTest, RenderTargetsOfOtherKindsStop) {
  struct Stranger final : driver::RenderTarget {};
  Stranger s;
  EXPECT_EXIT(dev_->BeginFrame(&s, false, image::Pt(1, 1)), ::testing::ExitedWithCode(2),
              "opengl: invalid render target type: .*Stranger");
  // The (0, 0) frame returns a texture that was not made by NewTexture; releasing it stops the
  // process.
  driver::Texture* frame = dev_->BeginFrame(nullptr, false, image::Pt(0, 0));
  EXPECT_EXIT(frame->Release(), ::testing::ExitedWithCode(2), "texture not created by NewTexture");
  dev_->EndFrame();
}

// With Shared set the device works on a context it shares with a host, and must leave the host's
// GL state as it found it.
TEST_F(DeviceTest, SharedContextGetsTheHostStateBack) {
  // The default device is released and dropped first, and b_ nulled so TearDown does not query
  // through it while it is gone.
  dev_->Release();
  dev_.reset();
  b_ = nullptr;
  driver::OpenGL api;
  api.Shared = true;
  auto dev = driver::NewDevice(api);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  dev_ = std::move(dev).value();
  b_ = dynamic_cast<Backend*>(dev_.get());
  gl::Functions& f = b_->Funcs();

  auto out = newTexture(driver::TextureFormat::RGBA8, 4, 4);
  auto pipe = colorPipeline(driver::Topology::TriangleStrip);
  ASSERT_NE(pipe, nullptr);

  // The host's own state.
  f.UseProgram({});
  f.Viewport(3, 4, 5, 6);
  f.ClearColor(0.1f, 0.2f, 0.3f, 0.4f);
  f.Enable(GL_BLEND);
  f.BlendFuncSeparate(GL_ZERO, GL_ONE, GL_ONE, GL_ZERO);
  gl::Texture hostTex = f.CreateTexture();
  f.ActiveTexture(GL_TEXTURE1);
  f.BindTexture(GL_TEXTURE_2D, hostTex);
  f.Enable(GL_SCISSOR_TEST);
  f.Scissor(1, 1, 2, 2);
  // The frame clears to white, sets its own viewport and binds its own program, all of which must
  // be undone by EndFrame.
  driver::Texture* frame = dev_->BeginFrame(out.get(), true, image::Pt(4, 4));
  dev_->BeginRenderPass(frame, {driver::LoadAction::Clear, {1, 1, 1, 1}});
  dev_->Viewport(0, 0, 4, 4);
  dev_->BindPipeline(pipe.get());
  dev_->EndFrame();

  EXPECT_EQ(f.GetInteger4(GL_VIEWPORT), (std::array<int, 4>{3, 4, 5, 6}));
  EXPECT_EQ(f.GetFloat4(GL_COLOR_CLEAR_VALUE), (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_TRUE(f.IsEnabled(GL_BLEND));
  EXPECT_EQ(f.GetInteger(GL_BLEND_SRC_RGB), GL_ZERO);
  EXPECT_EQ(f.GetInteger(GL_ACTIVE_TEXTURE), GL_TEXTURE1);
  EXPECT_EQ(f.GetBinding(GL_TEXTURE_BINDING_2D), static_cast<int>(hostTex.V));
  EXPECT_EQ(f.GetBinding(GL_CURRENT_PROGRAM), 0);
  EXPECT_EQ(f.GetBinding(GL_FRAMEBUFFER_BINDING), 0);
  EXPECT_TRUE(f.IsEnabled(GL_SCISSOR_TEST));
  // The host's scissor box and enable both come back, not only the other state.
  EXPECT_EQ(f.GetInteger4(GL_SCISSOR_BOX), (std::array<int, 4>{1, 1, 2, 2}));
  // The frame itself was not cut to the host's scissor.
  f.Disable(GL_SCISSOR_TEST);
  auto px = readAll(out.get(), 4, 4);
  // Pixels (0, 0) and (3, 3) lie outside the host's box covering pixels 1 to 2, so white there
  // shows the clear was not scissored.
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[size_t(15) * 4], 255);
  f.DeleteTexture(hostTex);
}

// Resources outliving their device: releasing or destroying them after the device is released must
// neither crash nor stop the process.
TEST_F(DeviceTest, ReleasedDeviceLeavesLaterResourceReleasesHarmless) {
  auto t = newTexture(driver::TextureFormat::RGBA8, 2, 2);
  auto buf = dev_->NewBuffer(driver::BindingVertices, 8);
  ASSERT_TRUE(buf.ok());
  auto pipe = colorPipeline(driver::Topology::TriangleStrip);
  ASSERT_NE(pipe, nullptr);
  dev_->Release();
  t->Release();
  // Destroys the device object too, so the last two releases run with no device object left.
  dev_.reset();  // Also when the device object itself is gone.
  b_ = nullptr;
  // Dropping buf and pipe here runs their destructors after the device is gone.
  buf->reset();
  pipe.reset();
}

// The window's own path, on the default framebuffer of a window surface.
class WindowSurface : public ::testing::Test {
 protected:
  // Skipped unless an X display is available; the window is 8 × 8 to match drawHalf's frames.
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (DISPLAY unset)";
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 8, 8, 0, 0, 0);
    XMapWindow(dpy_, win_);
    // Waits until the server has handled the map so that the surface made on the window sees a
    // mapped window.
    XSync(dpy_, False);
  }
  // Also runs after a skip, when no display was opened.
  void TearDown() override {
    if (dpy_ == nullptr) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }

  // Clears a frame of the default framebuffer to linear 0.5, then draws a
  // frame without a clear that adds nothing, and returns the red byte the
  // surface then holds; *emulated tells how it got there.
  int drawHalf(const egl::Context& ctx, bool* emulated) {
    // The device uses the API description the context offers, so it renders to the current surface
    // of that context.
    auto dev = driver::NewDevice(ctx.API());
    EXPECT_TRUE(dev.ok()) << dev.error().Message();
    if (!dev.ok()) return -1;
    auto* b = dynamic_cast<Backend*>(dev->get());
    auto rt = ctx.RenderTarget();
    // The default framebuffer's render target; whether it is emulated depends on the surface's
    // colour space, which is why the result is reported.
    driver::Texture* frame = (*dev)->BeginFrame(&*rt, true, image::Pt(8, 8));
    *emulated = b->EmulatingSRGB();
    (*dev)->BeginRenderPass(frame, {driver::LoadAction::Clear, {0.5f, 0.5f, 0.5f, 1}});
    (*dev)->Viewport(0, 0, 8, 8);
    (*dev)->EndFrame();
    // A frame that keeps the previous contents and draws nothing: with emulation the 188 byte must
    // decode to 0.5 and encode back to 188.
    frame = (*dev)->BeginFrame(&*rt, false, image::Pt(8, 8));
    (*dev)->BeginRenderPass(frame, {driver::LoadAction::Keep, {}});
    (*dev)->EndFrame();
    // Goes through the state cache so the cache still agrees with GL about the bound framebuffer.
    b->State().bindFramebuffer(b->Funcs(), GL_FRAMEBUFFER, {});
    std::uint8_t px[4] = {};
    // Reads the surface's bottom-left pixel from the default framebuffer.
    b->Funcs().ReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    EXPECT_EQ(b->Funcs().GetError(), static_cast<gl::Enum>(GL_NO_ERROR));
    (*dev)->Release();
    return px[0];
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
};

// The context makes its own window surface in the sRGB colour space, so GL encodes and no
// emulation is needed.
TEST_F(WindowSurface, SRGBSurfaceIsDrawnWithoutEmulation) {
  auto ctx = egl::NewContext(dpy_);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  ASSERT_FALSE(ctx->CreateSurface(win_));
  ASSERT_TRUE(ctx->SRGB());
  ASSERT_FALSE(ctx->MakeCurrent());
  bool emulated = true;
  // 188 is linear 0.5 after encoding.
  EXPECT_NEAR(drawHalf(*ctx, &emulated), 188, 1);
  EXPECT_FALSE(emulated);
  EXPECT_FALSE(ctx->Present());
}

// The same drawing on a surface without the sRGB colour space must give the same byte, now through
// the emulation.
TEST_F(WindowSurface, LinearSurfaceIsEncodedThroughTheEmulation) {
  // A surface made without the sRGB colour space, as when a driver refuses
  // it: the context is current surfaceless first, then on the linear
  // surface of a configuration like the one the context was made with.
  auto ctx = egl::NewContext(dpy_);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  ASSERT_FALSE(ctx->MakeCurrent());
  EGLDisplay disp = ctx->Display();
  // The EGL_CONFIG_CAVEAT key is paired with EGL_NONE, asking for configurations without a caveat;
  // the final EGL_NONE ends the list.
  const EGLint attribs[] = {EGL_RENDERABLE_TYPE,
                            EGL_OPENGL_ES2_BIT,
                            EGL_SURFACE_TYPE,
                            EGL_WINDOW_BIT,
                            EGL_RED_SIZE,
                            8,
                            EGL_GREEN_SIZE,
                            8,
                            EGL_BLUE_SIZE,
                            8,
                            EGL_ALPHA_SIZE,
                            8,
                            EGL_CONFIG_CAVEAT,
                            EGL_NONE,
                            EGL_NONE};
  EGLConfig config = nullptr;
  EGLint n = 0;
  ASSERT_TRUE(eglChooseConfig(disp, attribs, &config, 1, &n) && n == 1);
  // An attribute list with no colour space asks for the default, linear one.
  const EGLint linear[] = {EGL_NONE};
  EGLSurface surf = eglCreateWindowSurface(disp, config, win_, linear);
  ASSERT_NE(surf, EGL_NO_SURFACE);
  // Keeps the context already current and only puts the new surface under it.
  ASSERT_TRUE(eglMakeCurrent(disp, surf, surf, eglGetCurrentContext()));
  bool emulated = false;
  EXPECT_NEAR(drawHalf(*ctx, &emulated), 188, 1);
  EXPECT_TRUE(emulated);
  // The surface is released from the context before it is destroyed.
  eglMakeCurrent(disp, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroySurface(disp, surf);
}

// OpenGL ES 2 paths, in a child process whose contexts are ES 2.
std::string es2Checks() {
  // Returns the empty string when every check passes, otherwise the first failure's message.
  auto ctx = egl::testing::NewSurfacelessContext();
  if (!ctx.ok()) return ctx.error().Message();
  auto dev = driver::NewDevice(driver::OpenGL{});
  if (!dev.ok()) return dev.error().Message();
  auto* b = dynamic_cast<Backend*>(dev->get());
  if (b->GLVersion().Major != 2) return "not an OpenGL ES 2 context";
  driver::Caps caps = (*dev)->Caps();
  // Mesa's OpenGL ES 2 has no GL_EXT_sRGB: the device lacks sRGB textures
  // (and the renderer refuses it), but the output encoding still works.
  bool extSRGB = b->Funcs().GetString(GL_EXTENSIONS).find("GL_EXT_sRGB ") != std::string::npos;
  // The feature must be present exactly when the extension string lists GL_EXT_sRGB; the trailing
  // space keeps a longer extension name from matching.
  if (driver::Has(caps.Features, driver::FeatureSRGB) != extSRGB) return "sRGB feature mismatch";
  if (!driver::Has(caps.Features, driver::FeatureFloatRenderTargets)) return "no float targets";
  // On ES 2 the float format is either luminance or RGBA, not the single-channel formats of ES 3.
  if (b->FloatTriple()->internalFormat != GL_LUMINANCE &&
      b->FloatTriple()->internalFormat != GL_RGBA) {
    return "unexpected float format";
  }
  // An ES 2 output is linear whatever it is: every frame is emulated.
  auto out = (*dev)->NewTexture(driver::TextureFormat::RGBA8, 4, 4, driver::TextureFilter::Nearest,
                                driver::TextureFilter::Nearest, driver::BindingFramebuffer);
  if (!out.ok()) return out.error().Message();
  // A strided upload has no UNPACK_ROW_LENGTH on ES 2.
  std::vector<std::uint8_t> src(static_cast<std::size_t>(40 + 2 * 4), 0);
  // Byte 44 is the red byte of pixel (1, 1): 40 for the second row plus 4 for the second pixel;
  // byte 47 is its alpha.
  src[40 + 4] = 77;  // Pixel (1, 1) of a 2 × 2 upload with 40-byte rows.
  src[40 + 7] = 255;
  (*out)->Upload(image::Pt(0, 0), image::Pt(2, 2), src, 40);
  std::vector<std::uint8_t> px(4 * 4 * 4);
  if (base::Error err = (*out)->ReadPixels(image::Rect(0, 0, 4, 4), px, 16)) return err.Message();
  // Index (1 × 4 + 1) × 4 = 20 in the tightly read 4-pixel-wide texture, the same byte the message
  // reports.
  if (px[(1 * 4 + 1) * 4] != 77) return "strided upload: pixel (1, 1) is " + std::to_string(px[20]);

  driver::Texture* frame = (*dev)->BeginFrame(out->get(), true, image::Pt(4, 4));
  // With no sRGB encoding available to the output, the frame must go through the emulation.
  if (!b->EmulatingSRGB()) return "no emulation on ES 2";
  (*dev)->BeginRenderPass(frame, {driver::LoadAction::Clear, {0.5f, 0.5f, 0.5f, 1}});
  (*dev)->Viewport(0, 0, 4, 4);
  (*dev)->EndFrame();
  if (auto e = b->Funcs().GetError()) return "GL error " + std::to_string(e) + " after the frame";
  if (base::Error err = (*out)->ReadPixels(image::Rect(0, 0, 4, 4), px, 16)) return err.Message();
  // Allows the 187..189 band around the 188 that linear 0.5 encodes to.
  if (px[0] < 187 || px[0] > 189) return "linear 0.5 encoded as " + std::to_string(px[0]);
  if (b->Funcs().GetError() != GL_NO_ERROR) return "GL error";
  return "";
}

// The checks need an ES 2 context, which this test binary's own process does not use, hence the
// child process.
TEST(OpenGLES2, EmulatesSRGBAndUploadsRowByRow) { KM_EXPECT_IN_ES2_CHILD(es2Checks); }

TEST(OpenGLES2, DriverWithoutFloatTargetsLacksTheFeature) {
  KM_EXPECT_IN_ES2_CHILD([]() -> std::string {
    // Set before the context is made, so the context is created without the float texture and
    // float colour buffer extensions.
    setenv("MESA_EXTENSION_OVERRIDE",
           "-GL_OES_texture_half_float -GL_EXT_color_buffer_half_float -GL_OES_texture_float "
           "-GL_EXT_color_buffer_float",
           1);
    auto ctx = egl::testing::NewSurfacelessContext();
    if (!ctx.ok()) return ctx.error().Message();
    auto dev = driver::NewDevice(driver::OpenGL{});
    if (!dev.ok()) return dev.error().Message();
    // With those extensions gone, the device must not report float render targets.
    if (driver::Has((*dev)->Caps().Features, driver::FeatureFloatRenderTargets)) {
      return "float render targets reported";
    }
    return "";
  });
}

}  // namespace
}  // namespace toolkit::gpu::internal::opengl
