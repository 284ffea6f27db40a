-- Settings of the frame benchmark's scene: a 320 x 240 screen in a window of
-- the same size, pools for 5000 bodies with a tile each.
Cfg = {
    version = "bench",
    FPSUpdateInterval = 1000,
    fullscreen = false,
    debug = false,
    useDesktop = false,
    printExtensions = false,
    gameSpeed = 1,
    defaultShapeColor = {r = 0, g = 1, b = 0},
    screenWidth = 320,
    screenHeight = 240,
    windowWidth = 320,
    windowHeight = 240,
    collision_dist = 0,
    cam_vicinity_factor = 0.5,
    frequency = 22050,
    channels = 16,
    chunksize = 512,
    stereo = true,
    poolsize = {
        world = 4, body = 5100, tile = 5100, shape = 16, group = 16,
        camera = 8, texture = 8, spritelist = 16, timer = 64,
        gridcell = 1024, property = 16384, collision = 16,
        sound = 4, music = 2,
    },
}
