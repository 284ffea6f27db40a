#pragma once

// Placeholder record until its module is built; sized into its pool at start-up.
struct Camera_t {
    int objtype;
};
typedef Camera_t Camera;
