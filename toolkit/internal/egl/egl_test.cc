#include "toolkit/internal/egl/egl.h"

#include <gtest/gtest.h>

#include <cstdlib>

// After gtest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/Xlib.h>

#include "toolkit/internal/egl/testing.h"

namespace toolkit::internal::egl {
namespace {

TEST(SurfacelessContext, IsCurrentWithoutASurface) {
  auto ctx = testing::NewSurfacelessContext();
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  EXPECT_FALSE(ctx->HasSurface());
  EXPECT_TRUE(ctx->Surfaceless());
  EXPECT_EQ(ctx->ClientVersion(), 3);
  EXPECT_EQ(eglGetCurrentContext() != EGL_NO_CONTEXT, true);
  EXPECT_TRUE(std::holds_alternative<gpu::internal::driver::OpenGL>(ctx->API()));
  ctx->Release();
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  ctx->ReleaseCurrent();  // After Release: nothing to do.
  ctx->ReleaseSurface();
}

TEST(SurfacelessContext, FallsBackToES2WhenES3IsRefused) {
  KM_EXPECT_IN_ES2_CHILD([]() -> std::string {
    auto ctx = testing::NewSurfacelessContext();
    if (!ctx.ok()) return ctx.error().Message();
    if (ctx->ClientVersion() != 2) return "client version " + std::to_string(ctx->ClientVersion());
    return "";
  });
}

TEST(NewContext, AFailureAfterInitialiseTerminatesTheDisplay) {
  KM_EXPECT_IN_CHILD([]() -> std::string {
    // No OpenGL ES 2 or 3 context can be made at version 1.1.
    setenv("MESA_GLES_VERSION_OVERRIDE", "1.1", 1);
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay disp =
        getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    auto ctx = NewContextOnDisplay(disp);
    if (ctx.ok()) return "context made at version 1.1";
    if (ctx.error().Message() != "eglCreateContext failed: 0x3009") return ctx.error().Message();
    if (eglQueryString(disp, EGL_VENDOR) != nullptr) return "display still initialised";
    if (eglGetError() != EGL_NOT_INITIALIZED) return "unexpected EGL error";
    return "";
  });
}

// A real window on the X server that ./test.sh starts.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (DISPLAY unset)";
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "cannot open display " << std::getenv("DISPLAY");
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 64, 48, 0, 0, 0);
    XMapWindow(dpy_, win_);
    XSync(dpy_, False);
  }
  void TearDown() override {
    if (dpy_ == nullptr) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
};

TEST_F(WindowTest, SurfaceMakeCurrentAndSwap) {
  // The X11 connection outlives the EGL context: ctx is destroyed first.
  auto ctx = NewContext(dpy_);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  ASSERT_FALSE(ctx->CreateSurface(win_)) << "CreateSurface";
  EXPECT_TRUE(ctx->HasSurface());
  // Mesa's EGL is 1.5: the surface is asked for in sRGB, and llvmpipe has it.
  EXPECT_TRUE(ctx->SRGB());
  base::Error err = ctx->MakeCurrent();
  ASSERT_FALSE(err) << err.Message();
  ctx->EnableVSync(false);
  err = ctx->Present();
  EXPECT_FALSE(err) << err.Message();
  auto rt = ctx->RenderTarget();
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ(rt->V, 0u);
  // Every window configuration of Mesa's X11 platform can keep its back
  // buffer across swaps, and the surface is asked to.
  EXPECT_TRUE(ctx->Preserved());
  EXPECT_TRUE(rt->Preserved);
  EGLint behavior = 0;
  EXPECT_TRUE(eglQuerySurface(ctx->Display(), eglGetCurrentSurface(EGL_DRAW), EGL_SWAP_BEHAVIOR,
                              &behavior));
  EXPECT_EQ(behavior, EGL_BUFFER_PRESERVED);

  ctx->ReleaseSurface();
  EXPECT_FALSE(ctx->HasSurface());
  EXPECT_FALSE(ctx->Preserved());
  EXPECT_FALSE(ctx->RenderTarget()->Preserved);
  // Without a surface the swap fails with EGL_BAD_SURFACE, printed bare.
  err = ctx->Present();
  EXPECT_EQ(err.Message(), "eglSwapBuffers failed (300d)");
  // The context outlives its surface and is still usable surfaceless.
  err = ctx->MakeCurrent();
  EXPECT_FALSE(err) << err.Message();
  ctx->Release();
}

TEST_F(WindowTest, ContextsComeAndGoOnOneConnection) {
  for (int i = 0; i < 2; i++) {
    auto ctx = NewContext(dpy_);
    ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
    ASSERT_FALSE(ctx->CreateSurface(win_));
    ASSERT_FALSE(ctx->MakeCurrent());
    EXPECT_FALSE(ctx->Present());
    Context moved = std::move(ctx).value();
    EXPECT_TRUE(moved.HasSurface());
  }
}

}  // namespace
}  // namespace toolkit::internal::egl
