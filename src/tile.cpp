#include "tile.h"

// Tiles in existence, shown in the debug frame-rate line.
int total_tile_count;
