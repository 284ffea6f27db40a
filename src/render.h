// Drawing cameras' views, the tile blend modes, and the debug overlay with its
// switches.
#pragma once

#include <cstdint>

#include "geometry.h"

struct Body_t;
struct Camera_t;
struct Tile_t;

// Debug overlay switches, toggled by the debug keys.
extern int drawBodies, drawShapeBBs, drawGrid, outsideView, drawShapes, drawTileBBs;

constexpr unsigned MAX_CAMERA_TILES = 5000;
// A value of blend_mode_current that matches no mode: the next tile applies its own.
constexpr unsigned BLEND_MODE_NONE = 0xFFFFFFFFu;

// Vertical shift of every viewport when cameras draw straight into the window.
extern int height_offset;
// The tile blend mode whose blend function, colour mask and texture environment
// are in force.
extern unsigned blend_mode_current;
// The mode of tiles whose blend bits are TILE_BLEND_DEFAULT; never 0.
extern unsigned blend_mode_default;

void render(Camera_t *cam);
// For a framebuffer whose rows count from the top (drawing into a texture).
void render_to_framebuffer(Camera_t *cam);
void render_clear(void);
void render_start(Camera_t *cam, BB *visible_area);
void render_end(void);
void draw_quad(BB bb, uint32_t color);
void body_translation(Body_t *b);
// Returns 1 when the mode needs a second pass.
int blendmode_set(unsigned mode, int pass);
unsigned blendmode_would_change(const Tile_t *t);

// The layers that the switches select, over the view of `cam`.
void render_debug(Camera_t *cam);
