// One camera's view of its world: viewport and projection, the background, and
// the tiles of the world and of the camera's body sorted by depth, drawn in
// batches that break at every change of body, texture, rotation or blend mode;
// and the debug overlay of shapes, bodies and grid cells over one camera's view.
#include "render.h"

#include "body.h"
#include "camera.h"
#include "common.h"
#include "config.h"
#include "grid.h"
#include "property.h"
#include "shape.h"
#include "spritelist.h"
#include "texture.h"
#include "tile.h"
#include "world.h"

#include "OpenGL_include.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

int drawBodies, drawShapeBBs, drawGrid, outsideView, drawShapes, drawTileBBs;

int height_offset;
unsigned blend_mode_current = TILE_BLEND_SOURCE; // what start-up sets
unsigned blend_mode_default = TILE_BLEND_SOURCE;

namespace {

struct render_vertex {
    GLfloat x, y;
    GLshort s, t;     // texel column and row, rows from the image's top
    uint8_t color[4]; // R, G, B, A
};
static_assert(sizeof(render_vertex) == 16);
static_assert(offsetof(render_vertex, s) == 8 && offsetof(render_vertex, color) == 12);

constexpr unsigned VERTICES_PER_TILE = 4;
// One slot of four vertices per tile; never allocated or freed.
render_vertex huge_buf[MAX_CAMERA_TILES * VERTICES_PER_TILE];
static_assert(sizeof huge_buf == 320000);

bool warned_tile_limit;

// Appends the tiles of `b`, then of its children in list order, depth first.
// Tiles past `max_tiles` are dropped.
unsigned add_all_tiles(Body *b, Tile **tiles, unsigned num_tiles, unsigned max_tiles, bool tree)
{
    for (Body *node = b; node; node = tree ? body_tree_next(node, b) : nullptr) {
        for (Tile *t = node->tiles; t; t = t->next) {
            if (num_tiles >= max_tiles) {
                if (!warned_tile_limit) {
                    warned_tile_limit = true;
                    log_warn("A camera sees more than %u tiles; the rest are not drawn.",
                             max_tiles);
                }
                return num_tiles;
            }
            tiles[num_tiles++] = t;
        }
    }
    return num_tiles;
}

// Lower depth first; equal depths by pool slot, so the order is total and
// any sort gives the same sequence. A NaN depth (native code may set one)
// counts as above every number, which keeps the order total for std::sort.
bool tile_draws_before(const Tile *lh, const Tile *rh)
{
    const float a = lh->depth, b = rh->depth;
    const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
    if (a_nan != b_nan)
        return b_nan;
    if (!a_nan && a != b)
        return a < b;
    return std::less<const Tile *>()(lh, rh);
}

bool sprite_list_valid(const SpriteList *sl)
{
    return sl->objtype == OBJTYPE_SPRITELIST && sl->tex && sl->frames && sl->num_frames > 0;
}

// Tiles that no slot can describe are left out like transparent ones.
bool tile_drawable(Tile *t)
{
    SpriteList *sl = t->sprite_list;
    return !sl || (sprite_list_valid(sl) && tile_frame(t) < sl->num_frames);
}

void prepare_tile_buf(Tile *t, render_vertex *slot)
{
    uint32_t color = tile_color(t);
    vect_f pos = tile_pos(t);
    vect_f sz = tile_size(t);
    SpriteList *sl = t->sprite_list;
    bool automatic = sl && sz.x < 0 && sz.y < 0;
    if (!automatic) // a size of mixed signs is drawn at its magnitude
        sz = {fabsf(sz.x), fabsf(sz.y)};
    if (sl) {
        unsigned frame = tile_frame(t);
        assert(frame < sl->num_frames);
        const TexFrag &tf = sl->frames[frame];
        if (automatic)
            sz = texfrag_sizef(&tf);
        slot[0].s = tf.l, slot[0].t = tf.b;
        slot[1].s = tf.r, slot[1].t = tf.b;
        slot[2].s = tf.l, slot[2].t = tf.t;
        slot[3].s = tf.r, slot[3].t = tf.t;
    }
    slot[0].x = pos.x, slot[0].y = pos.y;
    slot[1].x = pos.x + sz.x, slot[1].y = pos.y;
    slot[2].x = pos.x, slot[2].y = pos.y + sz.y;
    slot[3].x = pos.x + sz.x, slot[3].y = pos.y + sz.y;
    for (unsigned i = 0; i < VERTICES_PER_TILE; i++)
        memcpy(slot[i].color, &color, sizeof color); // little-endian: R, G, B, A
}

void draw_tile_buf(unsigned num_tiles)
{
    for (unsigned i = 0; i < num_tiles; i++)
        glDrawArrays(GL_TRIANGLE_STRIP, static_cast<GLint>(VERTICES_PER_TILE * i), VERTICES_PER_TILE);
}

// The vertex colour alone, through the texture's alpha.
void change_texture_env(void)
{
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
    glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_REPLACE);
    glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE0_RGB, GL_PREVIOUS);
    glTexEnvi(GL_TEXTURE_ENV, GL_SOURCE1_RGB, GL_TEXTURE);
    glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_RGB, GL_SRC_COLOR);
    glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND1_RGB, GL_SRC_COLOR);
}

uint8_t alpha_of(uint32_t color)
{
    return static_cast<uint8_t>(color >> 24);
}

void draw_camera_background(Camera *cam, BB visible_area)
{
    uint32_t bg_color = cam_color(cam);
    if (alpha_of(bg_color) == 0)
        return;
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    blend_mode_current = BLEND_MODE_NONE;

    glDisable(GL_TEXTURE_2D);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    draw_quad(visible_area, bg_color);
    if (bound_texture) {
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glEnable(GL_TEXTURE_2D);
    }
}

void flush(unsigned *num_undrawn)
{
    if (*num_undrawn > 0) {
        draw_tile_buf(*num_undrawn);
        *num_undrawn = 0;
    }
}

Texture *tile_texture(const Tile *t)
{
    return t->sprite_list ? t->sprite_list->tex : nullptr;
}

void draw_visible_tiles(Camera *cam, BB visible_area)
{
    (void)visible_area; // OpenGL clips; nothing is culled here
    Tile *visible_tiles[MAX_CAMERA_TILES];
    unsigned num_tiles = add_all_tiles(&cam->body.world->static_body, visible_tiles, 0,
                                       MAX_CAMERA_TILES, true);
    num_tiles = add_all_tiles(&cam->body, visible_tiles, num_tiles, MAX_CAMERA_TILES, false);
    if (num_tiles == 0)
        return;
    // In place: qsort would allocate a buffer for every camera of every frame.
    // Tiles mostly come in order already (the tree walk meets them by pool
    // slot and most share a depth), which one pass finds out.
    if (!std::is_sorted(visible_tiles, visible_tiles + num_tiles, tile_draws_before))
        std::sort(visible_tiles, visible_tiles + num_tiles, tile_draws_before);

    glVertexPointer(2, GL_FLOAT, sizeof(render_vertex), &huge_buf[0].x);
    glTexCoordPointer(2, GL_SHORT, sizeof(render_vertex), &huge_buf[0].s);
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(render_vertex), huge_buf[0].color);

    Tile *first = visible_tiles[0];
    assert(first->objtype == OBJTYPE_TILE && first->body);
    texture_bind(first->sprite_list && sprite_list_valid(first->sprite_list) ? tile_texture(first)
                                                                             : nullptr);
    glPushMatrix();
    Body *current_body = first->body;
    body_translation(current_body);
    unsigned num_undrawn = 0;

    for (unsigned i = 0; i < num_tiles; i++) {
        Tile *t = visible_tiles[i];
        assert(t->objtype == OBJTYPE_TILE);
        if (alpha_of(tile_color(t)) == 0 || !tile_drawable(t))
            continue;
        if (t->body != current_body) {
            flush(&num_undrawn);
            current_body = t->body;
            glPopMatrix();
            glPushMatrix();
            body_translation(current_body);
        }
        Texture *tex = tile_texture(t);
        if (texture_would_change(tex)) {
            flush(&num_undrawn);
            texture_bind(tex);
        }
        bool rotated = t->angle != nullptr;
        if (rotated) {
            flush(&num_undrawn);
            glPushMatrix();
            vect_f pivot = t->angle->_.angle.pivot; // before the angle may finish
            glTranslatef(pivot.x, pivot.y, 0);
            glRotatef(static_cast<float>(static_cast<double>(tile_angle(t)) * 180 / 3.141592653589793),
                      0, 0, 1);
            glTranslatef(-pivot.x, -pivot.y, 0);
        }
        if (unsigned newblend = blendmode_would_change(t)) {
            flush(&num_undrawn);
            if (blendmode_set(newblend, 0)) {
                prepare_tile_buf(t, &huge_buf[0]);
                draw_tile_buf(1);
                blendmode_set(newblend, 1);
            }
        }
        prepare_tile_buf(t, &huge_buf[VERTICES_PER_TILE * num_undrawn]);
        num_undrawn++;
        if (rotated) {
            draw_tile_buf(num_undrawn);
            num_undrawn = 0;
            glPopMatrix();
        }
    }
    flush(&num_undrawn);
    glPopMatrix();
}

enum class target { screen, texture };

// Script positions, sizes and viewports reach here unchecked against each
// other: the sums saturate at the int range instead of overflowing.
void start_camera(Camera *cam, BB *visible_area, target to)
{
    const BB &vp = cam->viewport;
    int width = clamp_int(static_cast<int64_t>(vp.r) - vp.l);
    int height = clamp_int(static_cast<int64_t>(vp.b) - vp.t);
    if (to == target::screen)
        glViewport(vp.l, clamp_int(static_cast<int64_t>(config.screen_height) - vp.b + height_offset),
                   width, height);
    else
        glViewport(vp.l, vp.t, width, height);

    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    int W = trunc_int(ceilf(static_cast<float>(cam->size.x) / cam->zoom));
    int H = trunc_int(ceilf(static_cast<float>(cam->size.y) / cam->zoom));
    int hw = W / 2, hh = H / 2;
    if (to == target::screen && outsideView)
        hw = W, hh = H;
    if (to == target::screen)
        glOrtho(-hw, hw, -hh, hh, 0, 1);
    else
        glOrtho(-hw, hw, hh, -hh, 0, 1);

    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    vect_f cam_pos = body_pos(&cam->body);
    glTranslatef(-cam_pos.x, -cam_pos.y, 0);

    int cam_x = round_unit(cam_pos.x);
    int cam_y = round_unit(cam_pos.y);
    *visible_area = {add_sat(cam_x, -static_cast<int64_t>(hw)), add_sat(cam_x, hw),
                     add_sat(cam_y, -static_cast<int64_t>(hh)), add_sat(cam_y, hh)};
}

void draw_camera(Camera *cam, target to)
{
    BB visible_area;
    start_camera(cam, &visible_area, to);
    draw_camera_background(cam, visible_area);
    draw_visible_tiles(cam, visible_area);
    render_end();
}

} // namespace

void render_start(Camera *cam, BB *visible_area)
{
    start_camera(cam, visible_area, target::screen);
}

void render_end(void)
{
    glPopMatrix();
}

void render(Camera *cam)
{
    draw_camera(cam, target::screen);
}

void render_to_framebuffer(Camera *cam)
{
    draw_camera(cam, target::texture);
}

void render_clear(void)
{
    // A mode that writes only some channels would keep last frame's picture
    // in the others.
    if (blend_mode_current != TILE_BLEND_SOURCE && blend_mode_current != TILE_BLEND_MULTIPLY &&
        blend_mode_current != TILE_BLEND_ADD && blend_mode_current != TILE_BLEND_ALPHA) {
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        blend_mode_current = BLEND_MODE_NONE;
    }
    glClear(GL_COLOR_BUFFER_BIT);
}

void draw_quad(BB bb, uint32_t color)
{
    static GLfloat vertices[8];
    static uint32_t colors[4];
    const GLfloat l = static_cast<GLfloat>(bb.l), r = static_cast<GLfloat>(bb.r),
                  b = static_cast<GLfloat>(bb.b), t = static_cast<GLfloat>(bb.t);
    const GLfloat v[8] = {l, b, r, b, l, t, r, t};
    memcpy(vertices, v, sizeof v);
    for (uint32_t &c : colors)
        c = color;
    glVertexPointer(2, GL_FLOAT, 0, vertices);
    glColorPointer(4, GL_UNSIGNED_BYTE, 0, colors);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void body_translation(Body *b)
{
    vect_f pos = body_absolute_pos(b);
    glTranslatef(pos.x, pos.y, 0);
}

unsigned blendmode_would_change(const Tile *t)
{
    unsigned mode = t->flags & TILE_BLEND;
    if (mode == TILE_BLEND_DEFAULT)
        mode = blend_mode_default;
    return mode == blend_mode_current ? 0 : mode;
}

int blendmode_set(unsigned mode, int pass)
{
    if (mode == TILE_BLEND_DEFAULT || mode > TILE_BLEND_ALPHA)
        fatal_error("blendmode_set: invalid blend mode %u.", mode);
    blend_mode_current = mode;
    if (mode == TILE_BLEND_DESTINATION && pass == 1) {
        glBlendFunc(GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
        blend_mode_current = BLEND_MODE_NONE;
        return 0;
    }
    if (mode == TILE_BLEND_ALPHA)
        change_texture_env();
    else
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);

    struct blend_state {
        GLenum src, dst;
        bool colors; // false: alpha only
    };
    static constexpr blend_state states[] = {
        {GL_ZERO, GL_ZERO, true}, // TILE_BLEND_DEFAULT, never applied
        {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, true},
        {GL_ZERO, GL_SRC_COLOR, true},
        {GL_ONE, GL_ZERO, false},
        {GL_DST_ALPHA, GL_ZERO, false},
        {GL_SRC_ALPHA, GL_ONE, true},
        {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, true},
    };
    static_assert(std::size(states) == TILE_BLEND_ALPHA + 1);
    const blend_state &st = states[mode];
    glBlendFunc(st.src, st.dst);
    GLboolean c = st.colors ? GL_TRUE : GL_FALSE;
    glColorMask(c, c, c, GL_TRUE);
    return mode == TILE_BLEND_DESTINATION;
}

// --- debug overlay -----------------------------------------------------------------

namespace {

constexpr unsigned DEBUG_MAX_SHAPES = 2000;
constexpr unsigned DEBUG_MAX_GRID_BOXES = 500;

uint32_t red(void) { return color_32bit(1, 0, 0, 1); }

// Up to four vertices of one colour from arrays of its own.
void draw_plain(GLenum mode, const GLfloat *xy, GLsizei n, uint32_t color)
{
    uint32_t colors[4];
    assert(n > 0 && n <= 4);
    for (GLsizei i = 0; i < n; i++)
        colors[i] = color;
    glVertexPointer(2, GL_FLOAT, 0, xy);
    glColorPointer(4, GL_UNSIGNED_BYTE, 0, colors);
    glDrawArrays(mode, 0, n);
}

void draw_bb(BB bb, uint32_t color)
{
    const GLfloat l = static_cast<GLfloat>(bb.l), r = static_cast<GLfloat>(bb.r),
                  b = static_cast<GLfloat>(bb.b), t = static_cast<GLfloat>(bb.t);
    const GLfloat v[8] = {l, b, l, t, r, t, r, b};
    draw_plain(GL_LINE_LOOP, v, 4, color);
}

void draw_point(vect_f pos, uint32_t color)
{
    const GLfloat v[2] = {pos.x, pos.y};
    draw_plain(GL_POINTS, v, 1, color);
}

void draw_line(vect_i start, vect_i end, uint32_t color)
{
    const GLfloat v[4] = {static_cast<GLfloat>(start.x), static_cast<GLfloat>(start.y),
                          static_cast<GLfloat>(end.x), static_cast<GLfloat>(end.y)};
    draw_plain(GL_LINES, v, 2, color);
}

void prepare_shape_buf(Shape *s, render_vertex *buf)
{
    assert(s->shape_type == SHAPE_RECTANGLE); // the only kind ever made
    uint32_t color = (s->flags & SHAPE_INTERSECT) ? red() : s->color;
    BB rect = shape_def(s).rect;
    const GLfloat l = static_cast<GLfloat>(rect.l), r = static_cast<GLfloat>(rect.r),
                  b = static_cast<GLfloat>(rect.b), t = static_cast<GLfloat>(rect.t);
    buf[0].x = l, buf[0].y = b;
    buf[1].x = r, buf[1].y = b;
    buf[2].x = r, buf[2].y = t;
    buf[3].x = l, buf[3].y = t;
    for (unsigned i = 0; i < VERTICES_PER_TILE; i++)
        memcpy(buf[i].color, &color, sizeof color);
}

void draw_visible_shapes(World *world, BB visible_area)
{
    void *list[DEBUG_MAX_SHAPES];
    unsigned n = grid_lookup(&world->grid, visible_area, list, DEBUG_MAX_SHAPES, shape_filter);
    if (n == 0)
        return;
    render_vertex buf[VERTICES_PER_TILE];
    glVertexPointer(2, GL_FLOAT, sizeof(render_vertex), &buf[0].x);
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(render_vertex), buf[0].color);

    Shape *first = static_cast<Shape *>(list[0]);
    assert(first->objtype == OBJTYPE_SHAPE && first->body);
    glPushMatrix();
    Body *current_body = first->body;
    body_translation(current_body);
    for (unsigned i = 0; i < n; i++) {
        Shape *s = static_cast<Shape *>(list[i]);
        if (s->body != current_body) {
            assert(s->body);
            current_body = s->body;
            glPopMatrix();
            glPushMatrix();
            body_translation(current_body);
        }
        prepare_shape_buf(s, buf);
        glDrawArrays(GL_LINE_LOOP, 0, VERTICES_PER_TILE);
    }
    glPopMatrix();
}

void draw_shape_BBs(World *world, BB visible_area)
{
    void *list[DEBUG_MAX_GRID_BOXES];
    unsigned n = grid_lookup(&world->grid, visible_area, list, DEBUG_MAX_GRID_BOXES, nullptr);
    const uint32_t yellow = color_32bit(1, 1, 0, 1);
    for (unsigned i = 0; i < n; i++) {
        Shape *s = static_cast<Shape *>(list[i]); // the grid holds only shapes
        if (s->go.flags & GRIDFLAG_STORED)
            draw_bb(s->go.area, yellow);
    }
}

// Every body of the tree at its absolute position. A walk instead of one
// pushed matrix per level: trees may be deeper than OpenGL's matrix stack.
void draw_body(Body *b)
{
    const uint32_t color = red();
    for (Body *node = b; node; node = body_tree_next(node, b))
        draw_point(body_absolute_pos(node), color);
}

void draw_axes(void)
{
    draw_line({-100, 0}, {100, 0}, red());
    draw_line({0, -100}, {0, 100}, color_32bit(0, 1, 0, 1));
}

int64_t floor_div(int64_t a, int64_t s)
{
    return a >= 0 ? a / s : -((-a - 1) / s) - 1;
}

// The occupied cells in `bb`, inset by 2 units, green for few objects and red
// from grid_many on.
void draw_grid(Grid *grid, BB bb)
{
    const int64_t size = grid->size;
    int64_t l = floor_div(bb.l, size), r = floor_div(static_cast<int64_t>(bb.r) - 1, size);
    int64_t b = floor_div(bb.b, size), t = floor_div(static_cast<int64_t>(bb.t) - 1, size);
    assert(r >= l && t >= b);
    const BB &cells = grid->cells;
    l = l > cells.l ? l : cells.l;
    r = r < cells.r ? r : cells.r;
    b = b > cells.b ? b : cells.b;
    t = t < cells.t ? t : cells.t;
    for (int64_t y = b; y <= t; y++) {
        for (int64_t x = l; x <= r; x++) {
            uint64_t index = static_cast<uint64_t>(x - cells.l) + static_cast<uint64_t>(y - cells.b) * grid->cols;
            unsigned count = grid->cellstat[index].current;
            if (count == 0)
                continue;
            float k = static_cast<float>(count) / static_cast<float>(config.grid_many);
            if (!(k <= 1.0f))
                k = 1.0f;
            BB cell = {clamp_int(x * size + 2), clamp_int((x + 1) * size - 2), clamp_int(y * size + 2),
                       clamp_int((y + 1) * size - 2)};
            draw_quad(cell, color_32bit(k, 1 - k, 0, 0.4f));
        }
    }
}

} // namespace

void render_debug(Camera *cam)
{
    World *world = cam->body.world;
    BB visible_area;
    render_start(cam, &visible_area);
    glDisable(GL_TEXTURE_2D);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glDisable(GL_BLEND);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

    // A view less than a unit across covers no box the grid could look up.
    bool lookups = bb_valid(visible_area);
    if (drawShapes && lookups)
        draw_visible_shapes(world, visible_area);
    if (drawShapeBBs && lookups)
        draw_shape_BBs(world, visible_area);
    if (drawBodies) {
        glPointSize(3.0f);
        draw_body(&world->static_body);
        draw_body(&cam->body);
    }
    if (drawGrid && lookups)
        draw_grid(&world->grid, visible_area);
    if (drawShapes || drawBodies || drawTileBBs || drawShapeBBs)
        draw_axes();

    if (bound_texture) {
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glEnable(GL_TEXTURE_2D);
    }
    glEnable(GL_BLEND);
    blend_mode_current = BLEND_MODE_NONE;
    render_end();
}
