// The OpenGL backend: GL through the function table, EGL through the context.
#include <EGL/egl.h>
#include <GLES3/gl3.h>
