// OpenGL headers as every subsystem includes them, and the optional entry
// points that the window code looks up at run time.
#pragma once

#include <SDL_opengl.h>

// Null where the driver lacks them. The four framebuffer functions are all set
// or all null; glGenFramebuffers being set is the test of framebuffer support.
// They live in a namespace of their own because libGL exports functions of
// these very names, which a global variable would interpose.
namespace gl_ext {
extern PFNGLGENERATEMIPMAPEXTPROC glGenerateMipmap;
extern PFNGLGENFRAMEBUFFERSEXTPROC glGenFramebuffers;
extern PFNGLBINDFRAMEBUFFEREXTPROC glBindFramebuffer;
extern PFNGLFRAMEBUFFERTEXTURE2DEXTPROC glFramebufferTexture2D;
extern PFNGLDELETEFRAMEBUFFERSEXTPROC glDeleteFramebuffers;
} // namespace gl_ext

using gl_ext::glBindFramebuffer;
using gl_ext::glDeleteFramebuffers;
using gl_ext::glFramebufferTexture2D;
using gl_ext::glGenerateMipmap;
using gl_ext::glGenFramebuffers;

// The main framebuffer: the off-screen image of the logical screen that every
// camera draws into (0 without framebuffer support).
extern GLuint main_framebuffer;
extern GLuint mainfb_texture_id;
extern float mainfb_texture_s, mainfb_texture_t;
