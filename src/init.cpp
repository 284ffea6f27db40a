// Start-up pieces of the engine core: the memory pools and the command line.
#include "common.h"
#include "config.h"
#include "mem.h"

#include "body.h"
#include "camera.h"
#include "collision.h"
#include "grid.h"
#include "property.h"
#include "shape.h"
#include "spritelist.h"
#include "texture.h"
#include "tile.h"
#include "timer.h"
#include "world.h"

#include <cstdlib>
#include <cstring>

mem_pool mp_body, mp_camera, mp_group, mp_shape, mp_sprite, mp_texture, mp_tile, mp_timer,
    mp_gridcell, mp_world, mp_property, mp_collision;

void setup_memory(void)
{
    const poolsize_t &ps = config.poolsize;
    mp_init_as<Body>(&mp_body, ps.body, "Body");
    mp_init_as<Camera>(&mp_camera, ps.camera, "Camera");
    mp_init_as<Group>(&mp_group, ps.group, "Shape collision group");
    mp_init_as<Shape>(&mp_shape, ps.shape, "Shape");
    mp_init_as<SpriteList>(&mp_sprite, ps.spritelist, "SpriteList");
    mp_init_as<Texture>(&mp_texture, ps.texture, "Texture");
    mp_init_as<Tile>(&mp_tile, ps.tile, "Tile");
    mp_init_as<Timer>(&mp_timer, ps.timer, "Timer");
    mp_init_as<GridCell>(&mp_gridcell, ps.gridcell, "GridCell");
    mp_init_as<World>(&mp_world, ps.world, "World");
    mp_init_as<Property>(&mp_property, ps.property, "Property");
    mp_init_as<Collision>(&mp_collision, ps.collision, "Collision");
}

namespace {

// The directory must fit config.location with its terminator; a longer one
// would be cut to a different directory, so it is refused like a usage error.
void set_location(const char *dir)
{
    size_t len = strlen(dir);
    if (len >= sizeof config.location) {
        log_err("Application directory name is too long (%u characters, at most %u).",
                static_cast<unsigned>(len), static_cast<unsigned>(sizeof config.location - 1));
        exit(1);
    }
    memcpy(config.location, dir, len + 1);
}

void usage(const char *program)
{
    log_msg("Usage: %s [-f] [-w] [-L app_location]", program);
    log_msg("\t-w\tRun in windowed mode.");
    log_msg("\t-f\tRun in fullscreen mode.");
    log_msg("\t-L\tPath to application directory.");
    exit(1);
}

} // namespace

void prescan_location(int argc, char *const *argv)
{
    // Sees every separate "-L" word, even past "--" and plain words; the last
    // pair wins. Joined forms are left to the option parser.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-L") != 0)
            continue;
        if (i + 1 >= argc)
            break;
        set_location(argv[i + 1]);
    }
}

void parse_cmd_opt(int argc, char **argv)
{
    opterr = 0;
    int c;
    while ((c = getopt_bsd(argc, argv, "fwL:")) != -1) {
        switch (c) {
        case 'f':
            config.fullscreen = 1;
            break;
        case 'w':
            config.fullscreen = 0;
            break;
        case 'L':
            set_location(optarg);
            break;
        default:
            usage(argc > 0 && argv[0] ? argv[0] : "tarnwick");
        }
    }
}
