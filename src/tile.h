// Tiles: rectangles drawn on behalf of a body, plain or one frame of a sprite list.
#pragma once

#include <cstdint>

#include "geometry.h"

struct Body_t;
struct Property;
struct SpriteList_t;

enum {
    TILE_BLEND = 7, // mask of the blend mode bits
    TILE_FLIP_X = 8,
    TILE_FLIP_Y = 16,
    TILE_VISITED = 64,
};

enum {
    TILE_BLEND_DEFAULT = 0,
    TILE_BLEND_SOURCE = 1,
    TILE_BLEND_MULTIPLY = 2,
    TILE_BLEND_MASK = 3,
    TILE_BLEND_DESTINATION = 4,
    TILE_BLEND_ADD = 5,
    TILE_BLEND_ALPHA = 6,
};

struct Tile_t {
    int objtype;
    Body_t *body;
    SpriteList_t *sprite_list;
    Property *pos;   // lower-left corner in the body's coordinates
    Property *size;  // negative: each frame at its own size
    Property *frame; // null: frame 0
    Property *color; // null: opaque white
    Property *angle; // null: no rotation
    float depth;
    unsigned flags;
    Tile_t *prev, *next;
};
typedef Tile_t Tile;

extern int total_tile_count;

Tile *tile_new(Body_t *body, vect_f pos, vect_f size, float depth, int grid_store);
Tile *tile_clone(Body_t *parent, const Tile *orig);
void tile_free(Tile *t);

vect_f tile_pos(Tile *t);
vect_f tile_size(Tile *t);
unsigned tile_frame(Tile *t);
uint32_t tile_color(Tile *t);
float tile_angle(Tile *t);

void tile_set_pos(Tile *t, vect_f pos);
void tile_set_size(Tile *t, vect_f size);
void tile_set_frame(Tile *t, unsigned frame);
void tile_set_color(Tile *t, uint32_t color);
void tile_set_angle(Tile *t, vect_f pivot, float angle);

void tile_anim_pos(Tile *t, uint8_t type, vect_f end, float duration, float start_time);
void tile_anim_size(Tile *t, uint8_t type, vect_f end, float duration, float start_time);
void tile_anim_frame(Tile *t, uint8_t type, unsigned end, float duration, float start_time);
void tile_anim_color(Tile *t, uint8_t type, uint32_t end, float duration, float start_time);
void tile_anim_angle(Tile *t, uint8_t type, vect_f pivot, float end, float duration,
                     float start_time);
