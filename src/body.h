#pragma once

// Placeholder record until its module is built; sized into its pool at start-up.
struct Body_t {
    int objtype;
};
typedef Body_t Body;
