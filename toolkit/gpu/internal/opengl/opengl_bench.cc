// The cost of the sRGB emulation: one frame into a linear target (drawn
// through the emulation framebuffer and its encoding copy) against one into
// an sRGB target (drawn directly), at the window's size, on the current
// software renderer.
#include <benchmark/benchmark.h>

#include "toolkit/gpu/internal/opengl/opengl.h"
#include "toolkit/internal/egl/testing.h"

namespace toolkit::gpu::internal::opengl {
namespace {

void frames(benchmark::State& state, driver::TextureFormat format) {
  auto ctx = toolkit::internal::egl::testing::NewSurfacelessContext();
  if (!ctx.ok()) {
    state.SkipWithError(ctx.error().Message().c_str());
    return;
  }
  auto dev = driver::NewDevice(driver::OpenGL{});
  if (!dev.ok()) {
    state.SkipWithError(dev.error().Message().c_str());
    return;
  }
  constexpr int kWidth = 760, kHeight = 520;
  auto target = (*dev)->NewTexture(format, kWidth, kHeight, driver::TextureFilter::Nearest,
                                   driver::TextureFilter::Nearest,
                                   driver::BindingTexture | driver::BindingFramebuffer);
  if (!target.ok()) {
    state.SkipWithError(target.error().Message().c_str());
    return;
  }
  auto& funcs = static_cast<Backend*>(dev->get())->Funcs();
  for (auto _ : state) {
    driver::Texture* frame = (*dev)->BeginFrame(target->get(), true, image::Pt(kWidth, kHeight));
    (*dev)->BeginRenderPass(frame, {driver::LoadAction::Clear, {0.5f, 0.5f, 0.5f, 1}});
    (*dev)->Viewport(0, 0, kWidth, kHeight);
    (*dev)->EndRenderPass();
    (*dev)->EndFrame();
    funcs.Finish();
  }
  (*target)->Release();
  (*dev)->Release();
}

void BM_FrameLinearTargetEmulated(benchmark::State& state) {
  frames(state, driver::TextureFormat::RGBA8);
}
void BM_FrameSRGBTargetDirect(benchmark::State& state) {
  frames(state, driver::TextureFormat::SRGBA);
}
BENCHMARK(BM_FrameLinearTargetEmulated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameSRGBTargetDirect)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace toolkit::gpu::internal::opengl
