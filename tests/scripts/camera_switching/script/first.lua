dofile("testlib.lua")

local area = {l = -1000, r = 1000, b = -1000, t = 1000}
local world = eapi.NewWorld("cameras", 10, area, 50)
local only = eapi.NewCamera(world, nil, nil, nil, 0)
say("only camera", eapi.NextCamera(only) == only)

-- Three more in drawing order b, c, d behind the first (sort keys 1 to 3).
local b = eapi.NewCamera(world, nil, nil, nil, 1)
local c = eapi.NewCamera(world, nil, nil, nil, 2)
local d = eapi.NewCamera(world, nil, nil, nil, 3)
local names = {[only] = "a", [b] = "b", [c] = "c", [d] = "d"}
eapi.Disable(c) -- disabled cameras are visited like the others
local round, cam = {}, only
for i = 1, 5 do
    cam = eapi.NextCamera(cam)
    round[i] = names[cam]
end
say("round", table.concat(round, " "))
eapi.Enable(c)
eapi.Enable(c) -- twice is once
say("enabled again", names[eapi.NextCamera(b)])

local tile = eapi.NewTile(world, nil, {10, 10})
try("next of nil", function() eapi.NextCamera(nil) end)
try("next of tile", function() eapi.NextCamera(tile) end)
try("next count", function() eapi.NextCamera() end)

local gone = eapi.NewWorld("gone", 10, area, 50)
local gone_cam = eapi.NewCamera(gone)
eapi.Destroy(gone)
try("disable world", function() eapi.Disable(world) end)
try("enable body", function() eapi.Enable(eapi.GetBody(world)) end)
try("disable destroyed camera", function() eapi.Disable(gone_cam) end)
try("enable string", function() eapi.Enable("camera") end)
try("disable count", function() eapi.Disable(b, c) end)

-- Boundaries of a 320 by 240 camera.
try("box too small", function() eapi.SetBoundary(b, {l = 0, r = 100, b = 0, t = 100}) end)
try("box too low", function() eapi.SetBoundary(b, {l = 0, r = 320, b = 0, t = 239}) end)
try("box exactly the size", function() eapi.SetBoundary(b, {l = 0, r = 320, b = 0, t = 240}) end)
try("box empty", function() eapi.SetBoundary(b, {l = 5, r = 5, b = 0, t = 1000}) end)
try("box not a table", function() eapi.SetBoundary(b, 7) end)
try("box whole range", function()
    eapi.SetBoundary(b, {l = -2147483648, r = 2147483647, b = -2147483648, t = 2147483647})
end)
try("box beyond the range", function() eapi.SetBoundary(b, {l = -1e300, r = 1e300, b = -1e300, t = 1e300}) end)
try("box removed", function() eapi.SetBoundary(b, nil) end)
try("boundary of tile", function() eapi.SetBoundary(tile, nil) end)
try("boundary count", function() eapi.SetBoundary(b) end)

eapi.HideCursor()
eapi.ShowCursor()
try("cursor count", function() eapi.ShowCursor(true) end)
try("hide count", function() eapi.HideCursor(1, 2) end)
say("no dump for scripts", eapi.Dump, eapi.LUA_Dump)
eapi.Quit()
