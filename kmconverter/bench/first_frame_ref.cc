// The yardstick for the program's start-up: the least a window program can
// do before its first frame. It opens the display, creates a window of the
// program's size without decorations, maps it, brings up EGL with a GLES 2
// context on it, and on the first Expose clears the window and swaps once.
// It then prints the wall clock (milliseconds since the epoch) at which the
// swap returned, as the program's KMDEBUG log does, and exits.
//
//   kmconverter_first_frame_ref [WIDTH HEIGHT]   (default 760 520)
#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

int fail(const char* step) {
  std::fprintf(stderr, "first_frame_ref: %s failed (EGL error 0x%x)\n", step, eglGetError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned width = 760, height = 520;
  if (argc == 3) {
    width = unsigned(std::atoi(argv[1]));
    height = unsigned(std::atoi(argv[2]));
  }
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) {
    std::fprintf(stderr, "first_frame_ref: cannot open the display\n");
    return 1;
  }
  EGLDisplay dpy = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(x));
  if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) return fail("eglInitialize");
  const EGLint configAttrs[] = {EGL_SURFACE_TYPE,
                                EGL_WINDOW_BIT,
                                EGL_RENDERABLE_TYPE,
                                EGL_OPENGL_ES2_BIT,
                                EGL_RED_SIZE,
                                8,
                                EGL_GREEN_SIZE,
                                8,
                                EGL_BLUE_SIZE,
                                8,
                                EGL_NONE};
  EGLConfig config;
  EGLint n = 0;
  if (!eglChooseConfig(dpy, configAttrs, &config, 1, &n) || n < 1) return fail("eglChooseConfig");
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return fail("eglBindAPI");
  const EGLint ctxAttrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, ctxAttrs);
  if (ctx == EGL_NO_CONTEXT) return fail("eglCreateContext");

  XSetWindowAttributes attrs{};
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  Window w = XCreateWindow(x, DefaultRootWindow(x), 0, 0, width, height, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWEventMask, &attrs);
  XStoreName(x, w, "first frame reference");
  // No decorations, as the program asks for (Motif hints: decorations 0).
  const Atom motif = XInternAtom(x, "_MOTIF_WM_HINTS", False);
  long hints[5] = {2, 0, 0, 0, 0};
  XChangeProperty(x, w, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints),
                  5);
  XMapWindow(x, w);
  EGLSurface surf = eglCreateWindowSurface(dpy, config, w, nullptr);
  if (surf == EGL_NO_SURFACE) return fail("eglCreateWindowSurface");
  if (!eglMakeCurrent(dpy, surf, surf, ctx)) return fail("eglMakeCurrent");
  for (;;) {
    XEvent e;
    XNextEvent(x, &e);
    if (e.type == Expose) break;
  }
  glViewport(0, 0, GLsizei(width), GLsizei(height));
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (!eglSwapBuffers(dpy, surf)) return fail("eglSwapBuffers");
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::printf("first frame presented at %.3f ms\n", ms);
  std::fflush(stdout);
  eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroySurface(dpy, surf);
  eglDestroyContext(dpy, ctx);
  eglTerminate(dpy);
  XDestroyWindow(x, w);
  XCloseDisplay(x);
  return 0;
}
