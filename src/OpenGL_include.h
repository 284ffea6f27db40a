// OpenGL headers as every subsystem includes them.
#pragma once

#include <SDL_opengl.h>
