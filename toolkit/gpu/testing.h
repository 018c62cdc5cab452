// Test and benchmark support: a device that passes every call on to a real
// one and counts what reaches the GPU (objects made and bytes uploaded), and
// a renderer drawing into an sRGB texture whose pixels can be read back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "toolkit/image/image.h"
#include "toolkit/gpu/gpu.h"
#include "toolkit/gpu/internal/driver/driver.h"

namespace toolkit::gpu::testing {

namespace driver = gpu::internal::driver;

struct Counts {
  int textures = 0;        // NewTexture calls.
  int textureUploads = 0;  // Texture Upload calls.
  int vertexBuffers = 0;   // NewImmutableBuffer calls with vertex data.
  int64_t vertexBytes = 0;
  int draws = 0;  // DrawArrays and DrawElements calls.
  int renderPasses = 0;
};

// Records a fill of c clipped to r.
void FillRect(op::Ops& o, image::Rectangle r, image::NRGBA c);
// Records a linear gradient paint from c1 at s1 to c2 at s2 (the toolkit's
// own API has no call for it); a paint op then fills with it.
void LinearGradient(op::Ops& o, f32::Point s1, image::NRGBA c1, f32::Point s2, image::NRGBA c2);
// Open and close an opacity layer (nothing in the toolkit's own API records
// them).
void PushOpacity(op::Ops& o, float opacity);
void PopOpacity(op::Ops& o);

// Wraps dev; counts accumulate in *counts, which must outlive the device.
// The features in hide are left out of Caps.
std::unique_ptr<driver::Device> NewCountingDevice(std::unique_ptr<driver::Device> dev,
                                                  Counts* counts,
                                                  driver::Features hide = driver::Features{});

// A renderer on the current GL context that draws into an sRGB texture of
// the given size and reads it back, top row first, as straight RGBA bytes of
// the sRGB encoding (what a window would show). The device owns the context's
// state, as a window's does: a target made, drawn with or destroyed after
// another target's last frame leaves that one unable to draw (it stops the
// process rather than draw with a stale record of the context's bindings).
class Target {
 public:
  static base::Result<std::unique_ptr<Target>> New(image::Point size);
  ~Target();

  GPU& gpu() { return *gpu_; }
  Counts& counts() { return counts_; }
  // Draws and reads the target back.
  base::Error Frame(const op::Ops* ops);
  // Draws only; Finish then waits for the drawing by reading one pixel.
  base::Error Draw(const op::Ops* ops);
  base::Error Finish();
  // The first GL error the context has recorded since the last call, 0 for
  // none.
  uint32_t GLError();
  // After Frame: the pixel at (x, y), y down.
  image::RGBAColor At(int x, int y) const;

 private:
  Target() = default;
  // Stops the process when another target used the context since this one.
  void use();
  image::Point size_;
  uint64_t work_ = 0;  // The GL work count after this target's last use.
  Counts counts_;
  driver::Device* dev_ = nullptr;    // Owned by gpu_.
  driver::Device* inner_ = nullptr;  // The real device under dev_.
  std::unique_ptr<GPU> gpu_;
  std::unique_ptr<driver::Texture> tex_;
  std::vector<uint8_t> pixels_;
};

}  // namespace toolkit::gpu::testing
