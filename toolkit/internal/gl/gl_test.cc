/*
 * Tests the GL loader and its helpers in two tiers. Loader tests open the fake GL libraries built
 * from testdata and compare each resolved slot with the address dlsym gives for the same symbol in
 * the same library. Version parsing and extension splitting are checked as plain text functions.
 * GLTest makes a surfaceless EGL context, loads the real library through NewFunctions, and checks
 * compiling, linking and state queries against it.
 */
#include "toolkit/internal/gl/gl.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolkit/internal/egl/testing.h"

namespace toolkit::internal::gl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each entry expands to +1, so 0 followed by the list sums to its length; adding or removing an
// entry point means updating these counts.
#define KM_COUNT(...) +1
static_assert(0 KM_GL_REQUIRED_ENTRY_POINTS(KM_COUNT) == 73);
static_assert(0 KM_GL_OPTIONAL_ENTRY_POINTS(KM_COUNT) == 22);
#undef KM_COUNT

// Opening a library that is already open returns the same loaded image, so the addresses found
// here match those the loader stored. A library that fails to open records a test failure and
// yields null.
void* symbolOf(const char* lib, const char* name) {
  void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(h, nullptr) << dlerror();
  return h != nullptr ? dlsym(h, name) : nullptr;
}

// Function pointers don't compare directly with dlsym results, so slots are converted to void*
// first.
template <class F>
void* addr(F f) {
  return reinterpret_cast<void*>(f);
}

// Returns null on failure so callers can ASSERT_NE before dereferencing.
std::unique_ptr<Functions> mustLoad(std::initializer_list<const char*> libs) {
  std::vector<const char*> names(libs);
  auto f = LoadFunctions(names);
  EXPECT_TRUE(f.ok()) << f.error().Message();
  return f.ok() ? std::move(f).value() : nullptr;
}

// The message lists every candidate in the order it was tried.
TEST(LoadFunctions, NoLibraryOpensNamesEveryCandidate) {
  const char* names[] = {"/nonexistent/libGLESv2.so.2", "/nonexistent/libGLESv2.so.3.0"};
  auto f = LoadFunctions(names);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(),
            "gl: no OpenGL implementation could be loaded (tried "
            "[\"/nonexistent/libGLESv2.so.2\" \"/nonexistent/libGLESv2.so.3.0\"])");
}

TEST(LoadFunctions, AFirstNameThatFailsToOpenIsSkipped) {
  auto f = mustLoad({"/nonexistent/libGLESv2.so.2", FAKE_GL_FULL});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(addr(f->glViewport), symbolOf(FAKE_GL_FULL, "glViewport"));
  EXPECT_EQ(addr(f->glBlitFramebuffer), symbolOf(FAKE_GL_FULL, "glBlitFramebuffer"));
}

// The partial library lacks two required entry points, and loading reports only the later one in
// list order.
TEST(LoadFunctions, MissingRequiredSymbolNamesTheLastOneMissing) {
  const char* names[] = {FAKE_GL_PARTIAL};
  auto f = LoadFunctions(names);
  ASSERT_FALSE(f.ok());
  // glClearDepthf is missing too, but comes earlier in the list.
  EXPECT_EQ(f.error().Message(), "gl: failed to load symbol \"glScissor\"");
}

// The partial library is searched first, so glViewport comes from it; glScissor and glClearDepthf,
// absent there, come from the full library.
TEST(LoadFunctions, EarlierLibraryWinsAndLaterOneFillsGaps) {
  auto f = mustLoad({FAKE_GL_PARTIAL, FAKE_GL_FULL});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(addr(f->glViewport), symbolOf(FAKE_GL_PARTIAL, "glViewport"));
  EXPECT_EQ(addr(f->glScissor), symbolOf(FAKE_GL_FULL, "glScissor"));
  EXPECT_EQ(addr(f->glClearDepthf), symbolOf(FAKE_GL_FULL, "glClearDepthf"));
  // The first name of an optional entry point is looked up in every library
  // before its fallback name is.
  EXPECT_EQ(addr(f->glInvalidateFramebuffer), symbolOf(FAKE_GL_FULL, "glInvalidateFramebuffer"));
}

// This library exports only glDiscardFramebufferEXT, so the invalidation slot holds it. The call
// counters are exported globals read back through dlsym, and passing one attachment lets the fake
// record it.
TEST(LoadFunctions, InvalidationUsesTheExtensionFallback) {
  auto f = mustLoad({FAKE_GL_DISCARD});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(addr(f->glInvalidateFramebuffer), symbolOf(FAKE_GL_DISCARD, "glDiscardFramebufferEXT"));
  auto* calls = static_cast<int*>(symbolOf(FAKE_GL_DISCARD, "fake_invalidate_calls"));
  auto* attachment = static_cast<GLenum*>(symbolOf(FAKE_GL_DISCARD, "fake_invalidate_attachment"));
  f->InvalidateFramebuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(*attachment, static_cast<GLenum>(GL_COLOR_ATTACHMENT0));
}

// Clearing slots imitates a library without them. GetIntegeri answers 0, while BindVertexArray
// stops the process with exit code 2 and names the entry point. EXPECT_EXIT runs that call in a
// child process, so the test run continues.
TEST(LoadFunctions, MissingOptionalEntryPointsAreNeverCalledThroughNull) {
  auto f = mustLoad({FAKE_GL_BARE});
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->glInvalidateFramebuffer, nullptr);
  f->InvalidateFramebuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);  // A hint: does nothing.
  f->glGetIntegeri_v = nullptr;
  EXPECT_EQ(f->GetIntegeri(GL_UNIFORM_BUFFER_BINDING, 0), 0);
  f->glBindVertexArray = nullptr;
  EXPECT_EXIT(f->BindVertexArray(VertexArray{1}), ::testing::ExitedWithCode(2),
              "glBindVertexArray is not available");
}

// WebGL texts map to their OpenGL ES versions: 1.0 gives 2.0, and the 2.0 text gives 3.0.
TEST(ParseGLVersion, Table) {
  struct Case {
    const char* text;
    Version want;
  } cases[] = {
      {"OpenGL ES 3.2 Mesa 23.1.9", {3, 2, true}},
      {"OpenGL ES 2.0 Mesa 22.3.6", {2, 0, true}},
      {"WebGL 1.0", {2, 0, true}},
      {"WebGL 2.0 (OpenGL ES 3.0 Chromium)", {3, 0, true}},
      {"4.6.0 NVIDIA 535.54", {4, 6, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseGLVersion(c.text);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(*v, c.want);
  }
  // A common-profile ES text, an empty text and non-numeric digits all fail, and the message
  // embeds the input unchanged.
  for (const char* bad : {"OpenGL ES-CM 1.1", "", "OpenGL ES x.y"}) {
    SCOPED_TRACE(bad);
    auto v = ParseGLVersion(bad);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Message(), std::string("failed to parse OpenGL ES version (") + bad + ")");
  }
}

TEST(SplitExtensions, SplitsAtSingleBlanks) {
  EXPECT_EQ(SplitExtensions("GL_A GL_B"), (std::vector<std::string>{"GL_A", "GL_B"}));
  // Only single blanks split, so a trailing blank leaves a final empty element.
  EXPECT_EQ(SplitExtensions("GL_A "), (std::vector<std::string>{"GL_A", ""}));
}

// Shader and program helpers on the real library (Mesa llvmpipe).
class GLTest : public ::testing::Test {
 protected:
  // The context is made before the library is loaded. ctx_ is declared before f_, so f_ is
  // destroyed first.
  void SetUp() override {
    auto ctx = egl::testing::NewSurfacelessContext();
    ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
    ctx_ = std::move(ctx).value();
    auto f = NewFunctions(nullptr, true);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    f_ = std::move(f).value();
  }

  egl::Context ctx_;
  std::unique_ptr<Functions> f_;
};

constexpr std::string_view kVertex = R"(#version 100
attribute vec2 pos;
attribute vec2 uv;
varying vec2 vUV;
void main() { vUV = uv; gl_Position = vec4(pos, 0.0, 1.0); }
)";
constexpr std::string_view kFragment = R"(#version 100
precision mediump float;
varying vec2 vUV;
void main() { gl_FragColor = vec4(vUV, 0.0, 1.0); }
)";

TEST_F(GLTest, CreateProgramBindsAttributesInListOrder) {
  // Reversed from the order a linker would likely pick on its own.
  std::string_view attribs[] = {"uv", "pos"};
  // Binding in list order gives uv location 0 and pos location 1.
  auto p = CreateProgram(*f_, kVertex, kFragment, attribs);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // glGetAttribLocation is fetched straight from the library with dlsym.
  auto getAttribLocation = reinterpret_cast<GLint (*)(GLuint, const GLchar*)>(
      symbolOf("libGLESv2.so.2", "glGetAttribLocation"));
  ASSERT_NE(getAttribLocation, nullptr);
  EXPECT_EQ(getAttribLocation(p->V, "uv"), 0);
  EXPECT_EQ(getAttribLocation(p->V, "pos"), 1);
  f_->DeleteProgram(*p);
  EXPECT_EQ(f_->GetError(), static_cast<Enum>(GL_NO_ERROR));
}

TEST_F(GLTest, CompileAndLinkFailuresCarryTheTrimmedLog) {
  auto s = CreateShader(*f_, GL_FRAGMENT_SHADER, "#version 100\nvoid main() { nonsense; }\n");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), StartsWith("shader compilation failed: "));
  EXPECT_THAT(s.error().Message(), HasSubstr("nonsense"));
  // The compiler log's trailing newline is trimmed from the message.
  EXPECT_NE(s.error().Message().back(), '\n');

  // The fragment stage reads a varying that the vertex stage never writes.
  constexpr std::string_view kBadFragment = R"(#version 100
precision mediump float;
varying vec3 vMissing;
void main() { gl_FragColor = vec4(vMissing, 1.0); }
)";
  // An empty attribute list leaves locations to the linker.
  auto p = CreateProgram(*f_, kVertex, kBadFragment, {});
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error().Message(), StartsWith("program link failed: "));
  EXPECT_THAT(p.error().Message(), HasSubstr("vMissing"));
}

TEST_F(GLTest, QueriesAndStringsRoundTrip) {
  auto v = ParseGLVersion(f_->GetString(GL_VERSION));
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_TRUE(v->ES);
  f_->ClearColor(0.25f, 0.5f, 0.75f, 1.0f);
  EXPECT_EQ(f_->GetFloat4(GL_COLOR_CLEAR_VALUE), (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}));
  f_->Viewport(1, 2, 3, 4);
  EXPECT_EQ(f_->GetInteger4(GL_VIEWPORT), (std::array<int, 4>{1, 2, 3, 4}));
  Buffer b = f_->CreateBuffer();
  EXPECT_NE(b.V, 0u);
  f_->BindBuffer(GL_ARRAY_BUFFER, b);
  EXPECT_EQ(f_->GetBinding(GL_ARRAY_BUFFER_BINDING), static_cast<int>(b.V));
  f_->DeleteBuffer(b);
  EXPECT_EQ(f_->GetBinding(GL_ARRAY_BUFFER_BINDING), 0);
  // Absent strings read as empty, not as a crash.
  EXPECT_EQ(f_->GetString(0x1234), "");
  // The invalid name in the query above sets a GL error, which this call clears.
  f_->GetError();
}

}  // namespace
}  // namespace toolkit::internal::gl
