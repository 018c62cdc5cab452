// A stand-in GL library for the loader tests: it exports the entry point
// names the loader resolves. Only the invalidation entry points do anything
// (they count their calls); every other export is an empty function whose
// address is all the loader looks at.
//
// Variants, chosen by definitions:
//   FAKE_GL_NO_SCISSOR_CLEARDEPTH  lacks glScissor and glClearDepthf
//   FAKE_GL_INVALIDATE=0           neither glInvalidateFramebuffer nor glDiscardFramebufferEXT
//   FAKE_GL_INVALIDATE=1           glDiscardFramebufferEXT only
//   FAKE_GL_INVALIDATE=2 (default) glInvalidateFramebuffer only
#define GL_GLES_PROTOTYPES 0
#include <GLES3/gl31.h>

#include "toolkit/internal/gl/entrypoints.h"

#ifndef FAKE_GL_INVALIDATE
#define FAKE_GL_INVALIDATE 2
#endif

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#define FAKE_REQUIRED(name, ret, params) \
  FAKE_EXPORT void name() {}
#define FAKE_OPTIONAL(name, fallback, ret, params) \
  FAKE_EXPORT void name() {}

// Entry points renamed out of the way are absent from the library.
#ifdef FAKE_GL_NO_SCISSOR_CLEARDEPTH
#define glScissor fake_absent_glScissor
#define glClearDepthf fake_absent_glClearDepthf
#endif
KM_GL_REQUIRED_ENTRY_POINTS(FAKE_REQUIRED)

// Invalidation is defined below with its real signature.
#define glInvalidateFramebuffer fake_absent_glInvalidateFramebuffer
KM_GL_OPTIONAL_ENTRY_POINTS(FAKE_OPTIONAL)
#undef glInvalidateFramebuffer

extern "C" {
__attribute__((visibility("default"))) int fake_invalidate_calls = 0;
__attribute__((visibility("default"))) GLenum fake_invalidate_attachment = 0;
}

[[maybe_unused]] static void invalidate(GLsizei n, const GLenum* attachments) {
  fake_invalidate_calls++;
  fake_invalidate_attachment = n == 1 ? attachments[0] : 0;
}

#if FAKE_GL_INVALIDATE == 1
FAKE_EXPORT void glDiscardFramebufferEXT(GLenum, GLsizei n, const GLenum* a) { invalidate(n, a); }
#elif FAKE_GL_INVALIDATE == 2
FAKE_EXPORT void glInvalidateFramebuffer(GLenum, GLsizei n, const GLenum* a) { invalidate(n, a); }
#endif
