-- The example game: white squares circling the middle of the screen, moved
-- by timers. Escape quits.

local world = eapi.NewWorld("example", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 100)
eapi.NewCamera(world)
dofile("script/cameras.lua")(world)

local squares = {}
for i = 1, 8 do
    local body = eapi.NewBody(world, {0, 0})
    eapi.NewTileCentered(body, nil, {24 + 4 * i, 24 + 4 * i}, nil, i)
    squares[i] = body
end

local angle = 0
local function move()
    angle = angle + 0.02
    for i, body in ipairs(squares) do
        local a = angle * (1 + i / 8) + i * math.pi / 4
        eapi.SetPos(body, {math.cos(a) * (60 + 18 * i), math.sin(a) * (40 + 12 * i)})
    end
    eapi.AddTimer(world, 0.02, move)
end
move()

eapi.BindKeyboard(function(key, pressed)
    if pressed and key.keycode == eapi.GetKeyFromName("Escape") then
        eapi.Quit()
    end
end)
-- Cameras are drawn in the reverse order of their making: the looks scene,
-- whose background fills the screen, comes last so that it lies under all
-- the others.
dofile("script/sprites.lua")
dofile("script/motion.lua")
dofile("script/terrain.lua")
dofile("script/looks.lua")
