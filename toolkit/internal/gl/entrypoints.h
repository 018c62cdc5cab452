// The OpenGL ES entry points that the function table resolves, as X-macro
// lists: GL_REQUIRED(name, return type, parameter list) and
// GL_OPTIONAL(name, fallback name or nullptr, return type, parameter list).
// The order of each list is the order in which the loader looks the names up;
// a missing required name fails the load, a missing optional one leaves its
// slot null.
#pragma once

// clang-format off
#define KM_GL_REQUIRED_ENTRY_POINTS(X)                                                         \
  X(glActiveTexture, void, (GLenum texture))                                                   \
  X(glAttachShader, void, (GLuint program, GLuint shader))                                     \
  X(glBindAttribLocation, void, (GLuint program, GLuint index, const GLchar* name))            \
  X(glBindBuffer, void, (GLenum target, GLuint buffer))                                        \
  X(glBindFramebuffer, void, (GLenum target, GLuint framebuffer))                              \
  X(glBindRenderbuffer, void, (GLenum target, GLuint renderbuffer))                            \
  X(glBindTexture, void, (GLenum target, GLuint texture))                                      \
  X(glBlendEquation, void, (GLenum mode))                                                      \
  X(glBlendFuncSeparate, void, (GLenum sfactorRGB, GLenum dfactorRGB, GLenum sfactorAlpha,     \
                                GLenum dfactorAlpha))                                          \
  X(glBufferData, void, (GLenum target, GLsizeiptr size, const void* data, GLenum usage))      \
  X(glBufferSubData, void, (GLenum target, GLintptr offset, GLsizeiptr size, const void* data)) \
  X(glCheckFramebufferStatus, GLenum, (GLenum target))                                         \
  X(glClear, void, (GLbitfield mask))                                                          \
  X(glClearColor, void, (GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha))             \
  X(glClearDepthf, void, (GLfloat d))                                                          \
  X(glCompileShader, void, (GLuint shader))                                                    \
  X(glCopyTexSubImage2D, void, (GLenum target, GLint level, GLint xoffset, GLint yoffset,      \
                                GLint x, GLint y, GLsizei width, GLsizei height))              \
  X(glCreateProgram, GLuint, (void))                                                           \
  X(glCreateShader, GLuint, (GLenum type))                                                     \
  X(glDeleteBuffers, void, (GLsizei n, const GLuint* buffers))                                 \
  X(glDeleteFramebuffers, void, (GLsizei n, const GLuint* framebuffers))                       \
  X(glDeleteProgram, void, (GLuint program))                                                   \
  X(glDeleteRenderbuffers, void, (GLsizei n, const GLuint* renderbuffers))                     \
  X(glDeleteShader, void, (GLuint shader))                                                     \
  X(glDeleteTextures, void, (GLsizei n, const GLuint* textures))                               \
  X(glDepthFunc, void, (GLenum func))                                                          \
  X(glDepthMask, void, (GLboolean flag))                                                       \
  X(glDisable, void, (GLenum cap))                                                             \
  X(glDisableVertexAttribArray, void, (GLuint index))                                          \
  X(glDrawArrays, void, (GLenum mode, GLint first, GLsizei count))                             \
  X(glDrawElements, void, (GLenum mode, GLsizei count, GLenum type, const void* indices))      \
  X(glEnable, void, (GLenum cap))                                                              \
  X(glEnableVertexAttribArray, void, (GLuint index))                                           \
  X(glFinish, void, (void))                                                                    \
  X(glFlush, void, (void))                                                                     \
  X(glFramebufferRenderbuffer, void, (GLenum target, GLenum attachment,                        \
                                      GLenum renderbuffertarget, GLuint renderbuffer))         \
  X(glFramebufferTexture2D, void, (GLenum target, GLenum attachment, GLenum textarget,         \
                                   GLuint texture, GLint level))                               \
  X(glGenBuffers, void, (GLsizei n, GLuint * buffers))                                         \
  X(glGenerateMipmap, void, (GLenum target))                                                   \
  X(glGenFramebuffers, void, (GLsizei n, GLuint * framebuffers))                               \
  X(glGenRenderbuffers, void, (GLsizei n, GLuint * renderbuffers))                             \
  X(glGenTextures, void, (GLsizei n, GLuint * textures))                                       \
  X(glGetError, GLenum, (void))                                                                \
  X(glGetFramebufferAttachmentParameteriv, void, (GLenum target, GLenum attachment,            \
                                                  GLenum pname, GLint * params))               \
  X(glGetIntegerv, void, (GLenum pname, GLint * data))                                         \
  X(glGetFloatv, void, (GLenum pname, GLfloat * data))                                         \
  X(glGetProgramiv, void, (GLuint program, GLenum pname, GLint * params))                      \
  X(glGetProgramInfoLog, void, (GLuint program, GLsizei bufSize, GLsizei * length,             \
                                GLchar * infoLog))                                             \
  X(glGetRenderbufferParameteriv, void, (GLenum target, GLenum pname, GLint * params))         \
  X(glGetShaderiv, void, (GLuint shader, GLenum pname, GLint * params))                        \
  X(glGetShaderInfoLog, void, (GLuint shader, GLsizei bufSize, GLsizei * length,               \
                               GLchar * infoLog))                                              \
  X(glGetString, const GLubyte*, (GLenum name))                                                \
  X(glGetUniformLocation, GLint, (GLuint program, const GLchar* name))                         \
  X(glGetVertexAttribiv, void, (GLuint index, GLenum pname, GLint * params))                   \
  X(glGetVertexAttribPointerv, void, (GLuint index, GLenum pname, void** pointer))             \
  X(glIsEnabled, GLboolean, (GLenum cap))                                                      \
  X(glLinkProgram, void, (GLuint program))                                                     \
  X(glPixelStorei, void, (GLenum pname, GLint param))                                          \
  X(glReadPixels, void, (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,       \
                         GLenum type, void* pixels))                                           \
  X(glRenderbufferStorage, void, (GLenum target, GLenum internalformat, GLsizei width,         \
                                  GLsizei height))                                             \
  X(glScissor, void, (GLint x, GLint y, GLsizei width, GLsizei height))                        \
  X(glShaderSource, void, (GLuint shader, GLsizei count, const GLchar* const* string,          \
                           const GLint* length))                                               \
  X(glTexImage2D, void, (GLenum target, GLint level, GLint internalformat, GLsizei width,      \
                         GLsizei height, GLint border, GLenum format, GLenum type,             \
                         const void* pixels))                                                  \
  X(glTexParameteri, void, (GLenum target, GLenum pname, GLint param))                         \
  X(glTexSubImage2D, void, (GLenum target, GLint level, GLint xoffset, GLint yoffset,          \
                            GLsizei width, GLsizei height, GLenum format, GLenum type,         \
                            const void* pixels))                                               \
  X(glUniform1f, void, (GLint location, GLfloat v0))                                           \
  X(glUniform1i, void, (GLint location, GLint v0))                                             \
  X(glUniform2f, void, (GLint location, GLfloat v0, GLfloat v1))                               \
  X(glUniform3f, void, (GLint location, GLfloat v0, GLfloat v1, GLfloat v2))                   \
  X(glUniform4f, void, (GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3))       \
  X(glUseProgram, void, (GLuint program))                                                      \
  X(glVertexAttribPointer, void, (GLuint index, GLint size, GLenum type, GLboolean normalized, \
                                  GLsizei stride, const void* pointer))                        \
  X(glViewport, void, (GLint x, GLint y, GLsizei width, GLsizei height))

// The loader tries each optional entry under its own name first. Only when that lookup fails and
// the second argument is not nullptr does it try the second name, so a library that exports only
// the suffixed form, as with the query functions, still fills the slot under the unsuffixed member
// name. The fallback is passed through static_cast<const char*>, so it must be a string literal or
// nullptr. It is cast to the member's own pointer type, so it must share the listed signature.
// Nothing in this list can make the load fail. Each wrapper either checks its slot for null or
// calls straight through.
#define KM_GL_OPTIONAL_ENTRY_POINTS(X)                                                         \
  X(glBindBufferBase, nullptr, void, (GLenum target, GLuint index, GLuint buffer))             \
  X(glBindVertexArray, nullptr, void, (GLuint array))                                          \
  X(glGetIntegeri_v, nullptr, void, (GLenum target, GLuint index, GLint * data))               \
  X(glGetUniformBlockIndex, nullptr, GLuint, (GLuint program, const GLchar* uniformBlockName)) \
  X(glUniformBlockBinding, nullptr, void, (GLuint program, GLuint uniformBlockIndex,           \
                                           GLuint uniformBlockBinding))                        \
  X(glInvalidateFramebuffer, "glDiscardFramebufferEXT", void,                                  \
    (GLenum target, GLsizei numAttachments, const GLenum* attachments))                        \
  X(glGetStringi, nullptr, const GLubyte*, (GLenum name, GLuint index))                        \
  X(glBeginQuery, "glBeginQueryEXT", void, (GLenum target, GLuint id))                         \
  X(glDeleteQueries, "glDeleteQueriesEXT", void, (GLsizei n, const GLuint* ids))               \
  X(glEndQuery, "glEndQueryEXT", void, (GLenum target))                                        \
  X(glGenQueries, "glGenQueriesEXT", void, (GLsizei n, GLuint * ids))                          \
  X(glGetQueryObjectuiv, "glGetQueryObjectuivEXT", void, (GLuint id, GLenum pname,             \
                                                          GLuint * params))                    \
  X(glDeleteVertexArrays, nullptr, void, (GLsizei n, const GLuint* arrays))                    \
  X(glGenVertexArrays, nullptr, void, (GLsizei n, GLuint * arrays))                            \
  X(glMemoryBarrier, nullptr, void, (GLbitfield barriers))                                     \
  X(glDispatchCompute, nullptr, void, (GLuint num_groups_x, GLuint num_groups_y,               \
                                       GLuint num_groups_z))                                   \
  X(glMapBufferRange, nullptr, void*, (GLenum target, GLintptr offset, GLsizeiptr length,      \
                                       GLbitfield access))                                     \
  X(glUnmapBuffer, nullptr, GLboolean, (GLenum target))                                        \
  X(glBindImageTexture, nullptr, void, (GLuint unit, GLuint texture, GLint level,              \
                                        GLboolean layered, GLint layer, GLenum access,         \
                                        GLenum format))                                        \
  X(glTexStorage2D, nullptr, void, (GLenum target, GLsizei levels, GLenum internalformat,      \
                                    GLsizei width, GLsizei height))                            \
  X(glBlitFramebuffer, nullptr, void, (GLint srcX0, GLint srcY0, GLint srcX1, GLint srcY1,     \
                                       GLint dstX0, GLint dstY0, GLint dstX1, GLint dstY1,     \
                                       GLbitfield mask, GLenum filter))                        \
  X(glGetProgramBinary, nullptr, void, (GLuint program, GLsizei bufSize, GLsizei * length,     \
                                        GLenum * binaryFormat, void* binary))
// clang-format on
