dofile("testlib.lua")

local world = eapi.NewWorld("scene", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 50)
say("trace_skip nil ok", eapi.What(world))

-- Cameras: viewport and size rules on a 320 by 240 logical screen.
local function cam(...)
    local c = eapi.NewCamera(world, ...)
    local s = eapi.GetSize(c)
    return s.x .. "x" .. s.y
end
say("camera default", cam())
say("camera size only", cam(nil, {160, 120}))
say("camera size x", cam(nil, {400, 0}, {l = 0, r = 800, b = 600, t = 0}))
say("camera size y", cam(nil, {0, 100}, {l = 0, r = 300, b = 200, t = 0}))
say("camera truncates", cam(nil, {100, 0}, {l = 0, r = 300, b = 200, t = 0}))
try("camera zero size", function() cam(nil, {0, 0}) end)
try("camera one zero without viewport", function() cam(nil, {320, 0}) end) -- no shape to work it out from
try("camera bad viewport", function() cam(nil, {10, 10}, {l = 0, r = 10, b = 0, t = 10}) end)
local placed = eapi.NewCamera(world, {5, 6})
local p = eapi.GetPos(placed)
say("camera pos", p.x, p.y, eapi.What(eapi.GetWorld(placed)) , eapi.GetWorld(placed) == world)

-- Bodies and tiles.
local body = eapi.NewBody(world, {1, 2}, "ignored")
say("body parent is root", eapi.GetBody(world) == eapi.GetBody(eapi.GetBody(world)))
local a = eapi.NewTile(body, nil, {32, 16})
local b = eapi.NewTile(body, {3, 4}, {8, 8}, nil, 2)
local c = eapi.NewTileCentered(body, {100, 100}, {10, 20})
local cp = eapi.GetPos(c)
say("centered", cp.x, cp.y)
local tiles = eapi.GetTiles(body)
say("tiles", #tiles, tiles[1] == a, tiles[2] == b, tiles[3] == c)
say("empty tiles", #eapi.GetTiles(world))
say("tile world", eapi.GetWorld(a) == world, eapi.GetBody(a) == body)
say("no sprite list", eapi.GetSpriteList(a))
try("count tile", function() eapi.NewTile(body, nil) end)

-- Clones of each kind.
local ta = eapi.Clone(a)
say("clone tile", eapi.What(ta), eapi.GetBody(ta) == body, #eapi.GetTiles(body))
local bc = eapi.Clone(body)
say("clone body", eapi.What(bc), #eapi.GetTiles(bc), eapi.GetPos(bc).x)
try("clone world", function() eapi.Clone(world) end)
try("clone count", function() eapi.Clone() end)

-- Time on each kind of owner.
local t, step = eapi.GetTime(world)
say("time", t, step)
say("camera time", eapi.GetTime(placed))
try("time of tile", function() eapi.GetTime(a) end)
try("tiles of tile", function() eapi.GetTiles(a) end)

-- A camera whose width comes from a viewport as wide as the int range: its
-- size does not fit a float exactly and is reported at the range's end.
local wide = eapi.NewWorld("wide", 10, {l = -10, r = 10, b = -10, t = 10}, 5)
local widecam = eapi.NewCamera(wide, nil, {0, 1}, {l = -1073741824, r = 1073741823, b = 1, t = 0})
local ws = eapi.GetSize(widecam)
say("widest camera", string.format("%d", ws.x), ws.y)
eapi.Destroy(wide)

eapi.__AddTimer(world, 0.03, 1, 0)
eapi.idToObjectMap[1] = function()
    local now, s = eapi.GetTime(world)
    say("after steps", now, eapi.GetTime(body))
    os.exit(0)
end
