dofile("testlib.lua")

local world = eapi.NewWorld("errors", 10, {l = -100, r = 100, b = -100, t = 100}, 10)
local body = eapi.NewBody(world, {0, 0})
local tile = eapi.NewTile(body, nil, {8, 8})
local camera = eapi.NewCamera(world)

-- Called from a Lua function, the error carries the calling line's position.
try("count", function() eapi.What() end)
try("count range", function() eapi.NewBody(world) end)
try("kind", function() eapi.NewBody(tile, {0, 0}) end)
try("userdata", function() eapi.What(nil) end)
try("vector", function() eapi.NewBody(world, {1}) end)
try("timer kind", function() eapi.__AddTimer(tile, 1, 1, 0) end)
try("negative time", function() eapi.__AddTimer(body, -0.5, 1, 0) end)
try("tile size", function() eapi.NewTile(body, nil, {0, 5}) end)
try("missing size", function() eapi.NewTile(body, nil, nil) end)
try("area", function() eapi.NewWorld("w", 20, {l = 0, r = 0, b = 0, t = 100}, 64) end)
try("name", function() eapi.NewWorld("a world name of twenty", 20, {l = 0, r = 10, b = 0, t = 10}, 5) end)
try("step", function() eapi.NewWorld("w", 1000, {l = 0, r = 10, b = 0, t = 10}, 5) end)
try("cell", function() eapi.NewWorld("w", 10, {l = 0, r = 10, b = 0, t = 10}, 0) end)
try("viewport", function() eapi.NewCamera(world, nil, nil, {l = 10, r = 10, b = 10, t = 0}) end)
try("clone camera", function() eapi.Clone(camera) end)
-- Called directly by pcall (a native function), it carries none.
try("no position", eapi.What)
say("what:", eapi.What(world), eapi.What(body), eapi.What(tile), eapi.What(camera),
    eapi.What(eapi.GetBody(camera)))

-- Uncaught, an error ends the program after the traceback.
eapi.GetTime(tile)
