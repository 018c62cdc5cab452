#include "toolkit/gpu/internal/driver/driver.h"

#include <utility>

namespace toolkit::gpu::internal::driver {
namespace {

OpenGLConstructor& openGLSlot() {
  // Function-local so that backends registering from their static
  // initialisers never see it unconstructed.
  static OpenGLConstructor slot;
  return slot;
}

}  // namespace

void RegisterOpenGL(OpenGLConstructor ctor) { openGLSlot() = std::move(ctor); }

std::string APITypeName(const API& api) {
  struct Namer {
    const char* operator()(std::monostate) const { return "<nil>"; }
    const char* operator()(const OpenGL&) const { return "driver.OpenGL"; }
    const char* operator()(const Direct3D11&) const { return "driver.Direct3D11"; }
    const char* operator()(const Metal&) const { return "driver.Metal"; }
    const char* operator()(const Vulkan&) const { return "driver.Vulkan"; }
  };
  return std::visit(Namer{}, api);
}

base::Result<std::unique_ptr<Device>> NewDevice(const API& api) {
  if (const auto* gl = std::get_if<OpenGL>(&api)) {
    if (const auto& ctor = openGLSlot()) return ctor(*gl);
  }
  return base::Errorf("driver: no driver available for the API %s", APITypeName(api).c_str());
}

void UploadImage(Texture* t, image::Point offset, const image::RGBA& img) {
  image::Point size = img.Rect.Size();
  if (size.X <= 0 || size.Y <= 0) return;
  // The last row ends after its pixels, not after a full stride: an image cut
  // out of a larger one has no bytes past that point.
  std::size_t n = static_cast<std::size_t>(size.Y - 1) * static_cast<std::size_t>(img.Stride) +
                  static_cast<std::size_t>(size.X) * 4;
  std::span<const std::uint8_t> pix(img.Pix);
  t->Upload(offset, size, pix.first(std::min(n, pix.size())), img.Stride);
}

}  // namespace toolkit::gpu::internal::driver
