// The configuration record, filled from "config.lua" and the command line.
#pragma once

#include <cstdint>

struct poolsize_t {
    int world, body, tile, shape, group, camera, texture, spritelist, timer,
        gridcell, property, collision, touch, hackevent, bodytrace, tiletrace,
        shapetrace, sound, music;
};

struct config_t {
    int debug;
    int fullscreen;
    int flip;
    int retina;
    char device[32];
    unsigned pixel_scale;
    int download_update;
    unsigned FPSUpdateInterval;
    int gameSpeed;
    uint32_t defaultShapeColor;
    char version[10];
    char location[128];
    char name[16];
    int grid_expand;
    int grid_info;
    unsigned grid_many;
    unsigned screen_width;
    unsigned screen_height;
    int use_desktop;
    unsigned window_width;
    unsigned window_height;
    float w_t, w_b, w_l, w_r;
    int collision_dist;
    float cam_vicinity_factor;
    poolsize_t poolsize;
};

extern config_t config;

// The largest logical screen and window sides accepted, in pixels.
constexpr int CFG_SCREEN_MAX = 8192;
constexpr int CFG_WINDOW_MAX = 8192;

int cfg_read(const char *filename);
int cfg_get_int(const char *key);
// As cfg_get_int, but the number must lie from lo to hi: a configuration error names the key and the range.
int cfg_get_int_in(const char *key, int lo, int hi);
int cfg_get_bool(const char *key);
float cfg_get_float(const char *key);
uint32_t cfg_get_color(const char *key);
void cfg_get_cstr(const char *key, char *buf, unsigned bufsize);
int cfg_has_key(const char *key);
void cfg_close(void);
