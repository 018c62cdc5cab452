// The GPU renderer: draws a frame's operation list with OpenGL ES through the
// device interface, with clip paths rendered as coverage into float atlases,
// images, linear gradients and opacity layers drawn offscreen, and caches of
// image textures and path vertex buffers kept across frames.
//
// Use from the one thread that has the device's GL context current: New (or
// NewWithDevice) once, then per frame an optional Clear and Frame, and
// Release at the end (also done by destruction). The operation list passed
// to Frame, and every list it calls into, must stay unchanged until Frame
// returns; images painted from it are uploaded once per image handle and
// kept while some frame paints them.
#pragma once

#include <memory>

#include "base/error.h"
#include "toolkit/image/image.h"
#include "toolkit/gpu/internal/driver/driver.h"
#include "toolkit/op/op.h"

namespace toolkit::gpu {

class GPU {
 public:
  virtual ~GPU() = default;
  // Makes the next Frame start by clearing its target to c (straight-alpha
  // sRGB).
  virtual void Clear(image::NRGBA c) = 0;
  // Draws ops (nullptr: nothing) into target (nullptr: the default
  // framebuffer of the current surface) of the given size in pixels.
  virtual base::Error Frame(const op::Ops* ops, internal::driver::RenderTarget* target,
                            image::Point size) = 0;
  // Releases every GPU object and the device; the renderer is not used
  // afterwards.
  virtual void Release() = 0;
};

// Makes the device for api (errors of the device constructor pass through
// unchanged), then NewWithDevice.
base::Result<std::unique_ptr<GPU>> New(const internal::driver::API& api);

// Takes the device; fails with "no available GPU driver" when it lacks float
// render targets or sRGB textures. Shader programs or GPU objects that
// cannot be made stop the process.
base::Result<std::unique_ptr<GPU>> NewWithDevice(std::unique_ptr<internal::driver::Device> d);

// "GPU device lost": the window discards the renderer and its context when a
// frame fails with it and tries again. Nothing in this renderer returns it.
base::Error ErrDeviceLost();

}  // namespace toolkit::gpu
