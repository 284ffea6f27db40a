#pragma once

// Placeholder record until its module is built; sized into its pool at start-up.
struct Texture_t {
    int objtype;
};
typedef Texture_t Texture;
