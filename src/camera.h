// Cameras: views of one world, drawn into a viewport of the logical screen.
#pragma once

#include <cstdint>

#include "body.h"
#include "geometry.h"

struct Property;
struct World_t;

struct Camera_t {
    int objtype;
    Body body; // root body; its position is the centre of the view
    Property *bg_color; // null: no background
    vect_i size;
    float zoom;
    BB viewport; // logical screen pixels, y down: l < r and t < b
    BB box;      // boundary in world units; invalid means none
    int sort;
    int disabled;
    Camera_t *prev, *next;
};
typedef Camera_t Camera;

// All live cameras by ascending sort key, newest first among equal keys.
extern Camera *cam_list;
// The camera of the debug overlay; may name a released camera.
extern Camera *debug_cam;

int cmp_cameras(const Camera *lh, const Camera *rh);
Camera *cam_new(World_t *world, vect_i size, BB viewport);
void cam_insert(Camera *cam);
void cam_free(Camera *cam);
uint32_t cam_color(Camera *cam);
void cam_set_color(Camera *cam, uint32_t color);
void cam_anim_color(Camera *cam, uint8_t type, uint32_t end, float duration, float start_time);
void cam_set_pos(Camera *cam, vect_f pos);
