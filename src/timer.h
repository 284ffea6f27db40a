#pragma once

// Placeholder record until its module is built; sized into its pool at start-up.
struct Timer_t {
    int objtype;
};
typedef Timer_t Timer;
