/*
 * Keeps the live cameras in a list ordered by sort key. Each camera has a root body whose position
 * is the centre of its view, and a background colour that is static, animated on that body's
 * clock, or absent. cam_new makes a camera, and only cam_insert puts it in the list. cam_set_pos
 * keeps the view inside the camera's box whenever that box is valid.
 */
#include "camera.h"

#include "common.h"
#include "mem.h"
#include "property.h"
#include "world.h"

#include <cassert>

Camera *cam_list;
Camera *debug_cam;

int cmp_cameras(const Camera *lh, const Camera *rh)
{
    return lh->sort < rh->sort ? -1 : lh->sort > rh->sort ? 1 : 0;
}

Camera *cam_new(World *world, vect_i size, BB viewport)
{
    assert(size.x > 0 && size.y > 0);
    assert(viewport.r - viewport.l > 0 && viewport.b - viewport.t > 0);
    Camera *cam = mp_alloc_as<Camera>(&mp_camera);
    cam->objtype = OBJTYPE_CAMERA;
    body_init(&cam->body, nullptr, world, {0, 0}, 0);
    cam->size = size;
    cam->viewport = viewport;
    cam->zoom = 1;
    // A released camera reads objtype 0, so a debug_cam left pointing at one passes to the new
    // camera.
    if (debug_cam && debug_cam->objtype != OBJTYPE_CAMERA)
        debug_cam = cam;
    return cam;
}

void cam_insert(Camera *cam)
{
    DL_PREPEND(cam_list, cam);
    DL_SORT(cam_list, cmp_cameras); // stable: newest first among equal keys
}

void cam_free(Camera *cam)
{
    body_destroy(&cam->body);
    if (cam->bg_color)
        prop_free(cam->bg_color);
    mp_free(&mp_camera, cam);
}

uint32_t cam_color(Camera *cam)
{
    // No property and colour 0 are one and the same, since cam_set_color keeps no property for 0.
    Property *p = cam->bg_color;
    if (!p)
        return 0;
    if (p->anim_type == ANIM_NONE)
        return p->_.color.start;
    uint32_t value;
    // Once the animation reports itself done, the colour collapses to a static one.
    if (interp_color(p->anim_type, p->_.color.start, p->_.color.end, p->duration,
                     body_clock(&cam->body) - p->start_time, &value))
        cam_set_color(cam, value);
    return value;
}

void cam_set_color(Camera *cam, uint32_t color)
{
    if (cam->bg_color)
        prop_free(cam->bg_color);
    cam->bg_color = nullptr;
    if (color != 0) {
        cam->bg_color = prop_new();
        cam->bg_color->_.color.start = color;
    }
}

void cam_anim_color(Camera *cam, uint8_t type, uint32_t end, float duration, float start_time)
{
    uint32_t start = cam_color(cam);
    if (cam->bg_color)
        prop_free(cam->bg_color);
    Property *p = prop_new();
    p->anim_type = type;
    p->_.color.start = start;
    p->_.color.end = end;
    p->start_time = body_clock(&cam->body) + start_time;
    p->duration = duration;
    cam->bg_color = p;
}

void cam_set_pos(Camera *cam, vect_f pos)
{
    assert(cam);
    const BB &box = cam->box;
    if (bb_valid(box)) {
        // Half the view's width in world units is its size over twice the zoom. With size.x 320
        // and zoom 2 that is 80, so with box.l 0 a pos.x of 50 moves to 80. The left edge is
        // checked first and wins when the view is wider than the box.
        float hw = static_cast<float>(cam->size.x) / (2 * cam->zoom);
        if (static_cast<float>(box.l) > pos.x - hw)
            pos.x = static_cast<float>(box.l) + hw;
        else if (pos.x + hw > static_cast<float>(box.r))
            pos.x = static_cast<float>(box.r) - hw;
        float hh = static_cast<float>(cam->size.y) / (2 * cam->zoom);
        if (static_cast<float>(box.b) > pos.y - hh)
            pos.y = static_cast<float>(box.b) + hh;
        else if (pos.y + hh > static_cast<float>(box.t))
            pos.y = static_cast<float>(box.t) - hh;
    }
    body_set_pos(&cam->body, pos);
}
