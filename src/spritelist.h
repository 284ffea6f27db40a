#pragma once

// Placeholder record until its module is built; sized into its pool at start-up.
struct SpriteList_t {
    int objtype;
};
typedef SpriteList_t SpriteList;
