-- Pools large enough that random calls rarely exhaust one (an exhausted pool
-- is a documented stop, which would end a run early).
Cfg = {
    version = "fuzz",
    FPSUpdateInterval = 1000,
    fullscreen = false,
    debug = false,
    useDesktop = false,
    printExtensions = false,
    gameSpeed = 1,
    defaultShapeColor = {r = 0, g = 1, b = 0},
    screenWidth = 160,
    screenHeight = 120,
    windowWidth = 160,
    windowHeight = 120,
    collision_dist = 10,
    cam_vicinity_factor = 0.5,
    frequency = 22050,
    channels = 16,
    chunksize = 512,
    stereo = true,
    poolsize = {
        world = 16, body = 4000, tile = 4000, shape = 3000, group = 400,
        camera = 64, texture = 64, spritelist = 512, timer = 8000,
        gridcell = 400000, property = 40000, collision = 4000,
        sound = 64, music = 64,
    },
}
