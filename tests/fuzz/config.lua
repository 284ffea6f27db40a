-- The shared test settings with pools large enough that random calls rarely
-- exhaust one (an exhausted pool is a documented stop, which would end a run
-- early).
dofile("default-config.lua")
Cfg.version = "fuzz"
Cfg.poolsize = {
    world = 16, body = 4000, tile = 4000, shape = 3000, group = 400,
    camera = 64, texture = 64, spritelist = 512, timer = 8000,
    gridcell = 400000, property = 40000, collision = 4000,
    sound = 64, music = 64,
}
