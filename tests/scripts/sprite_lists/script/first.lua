-- Images, sprite lists and a picture of the screen from a game script.
dofile("testlib.lua")
writeBMP("strip.bmp", 64, 32, function(x, y) return x * 4, y * 8, 128 end)

local world = eapi.NewWorld("sprites", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 100)
eapi.NewCamera(world)
say("registered", type(eapi.NewSpriteList), type(eapi.ChopImage), type(eapi.DrawToTexture),
    type(eapi.GetImageSize))

local whole = eapi.NewSpriteList("strip.bmp")
local size = eapi.GetSize(whole)
say("whole", eapi.What(whole), size.x, size.y, whole == eapi.NewSpriteList({"strip.bmp", filter = false}))

-- Tiles without a size take it from their frames; tiles with one keep it.
local cells = eapi.ChopImage("strip.bmp", {16, 16}, nil, nil, nil, {0, 0})
local frames = eapi.NewSpriteList("strip.bmp", {{0, 0}, {8, 24}}, {l = 8, r = 40, b = 8, t = 0})
local auto = eapi.NewTile(world, nil, nil, cells)
local fixed = eapi.NewTile(world, nil, {5, 7}, cells)
size = eapi.GetSize(auto)
say("chopped", size.x, size.y, eapi.GetSpriteList(auto) == cells)
eapi.SetSpriteList(auto, frames)
eapi.SetSpriteList(fixed, frames)
size = eapi.GetSize(auto)
say("automatic", size.x, size.y, eapi.GetSpriteList(auto) == frames)
size = eapi.GetSize(fixed)
say("fixed", size.x, size.y)

try("missing image", function() eapi.NewSpriteList("missing.png") end)
try("number spec", function() eapi.ChopImage(12, {16, 16}) end)
try("missing frames", function() eapi.ChopImage("strip.bmp", {16, 16}, 8) end)
try("zero cell", function() eapi.ChopImage("strip.bmp", {0, 16}) end)
try("long name", function() eapi.DrawToTexture(string.rep("x", 128)) end)
try("no list", function() eapi.SetSpriteList(auto, world) end)

-- A picture of the scene drawn before the first frame, shown in it.
eapi.DrawToTexture("screen")
local shot = eapi.NewSpriteList("screen")
size = eapi.GetSize(shot)
say("screen", size.x, size.y)
eapi.NewTile(world, {-160, -120}, nil, shot, -1)

eapi.__AddTimer(world, 0.03, 1, 0)
eapi.idToObjectMap[1] = function()
    say("drawn")
    os.exit(0)
end
