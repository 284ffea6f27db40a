dofile("testlib.lua")
writeBMP("img.bmp", 8, 8, function(x, y) return 255, 0, 0 end)

-- A frame table whose first read resets the scene five times over, which
-- frees the image NewSpriteList has just loaded.
local cleared = false
local frame = setmetatable({{0, 0}, {4, 4}}, {__index = function()
    if not cleared then
        cleared = true
        for _ = 1, 6 do eapi.Clear() end
    end
end})
local a = eapi.NewSpriteList("img.bmp", frame)
local b = eapi.NewSpriteList("img.bmp", {{0, 0}, {4, 4}})
say("same list", a == b, eapi.What(a))
eapi.Quit()
