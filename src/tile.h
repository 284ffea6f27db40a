// Tiles: drawn rectangles attached to bodies.
#pragma once

extern int total_tile_count;

// Placeholder record until tiles are built; sized into its pool at start-up.
struct Tile_t {
    int objtype;
};
typedef Tile_t Tile;
