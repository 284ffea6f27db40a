-- How tiles look: an animated gem, a tile fading in and out, a turning tile,
-- two glowing tiles added over each other, a mirrored ship, and a slowly
-- changing background behind everything.

local world = eapi.NewWorld("looks", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 100)
-- Made last, so drawn first: its background lies under every other view.
local cam = eapi.NewCamera(world)
eapi.SetColor(cam, {r = 0.05, g = 0.05, b = 0.2})
eapi.AnimateColor(cam, eapi.ANIM_REVERSE_LOOP, {r = 0.2, g = 0.05, b = 0.15}, 5)

-- The gem strip's frames, four a second, on the left.
local gem = eapi.NewTile(world, {-260, 40}, {32, 32}, eapi.ChopImage("image/gems.png", {16, 16}))
eapi.Animate(gem, eapi.ANIM_LOOP, 4)

-- Fading to nearly clear and back, every two seconds.
local fading = eapi.NewTile(world, {-260, -20}, {32, 32})
eapi.SetColor(fading, {r = 1, g = 0.8, b = 0.2})
eapi.AnimateColor(fading, eapi.ANIM_REVERSE_LOOP, {r = 1, g = 0.8, b = 0.2, a = 0.1}, 1)

-- A square turning about its own centre once every four seconds.
local turning = eapi.NewTile(world, {220, 40}, {32, 32})
eapi.SetColor(turning, {r = 0.3, g = 0.9, b = 0.4})
eapi.AnimateAngle(turning, eapi.ANIM_LOOP, {236, 56}, 2 * math.pi, 4)

-- Two glows added where they overlap, in front of the turning square.
for i, color in ipairs({{r = 0.6, g = 0.1, b = 0.1}, {r = 0.1, g = 0.1, b = 0.6}}) do
    local glow = eapi.NewTile(world, {200 + 16 * i, -30}, {40, 40}, nil, 1)
    eapi.SetColor(glow, color)
    eapi.Blend(glow, "add")
end

-- The ship, facing the other way, growing and shrinking.
local ship = eapi.NewTile(world, {-270, -90}, nil, eapi.NewSpriteList("image/ship.png"))
eapi.FlipX(ship, true)
eapi.AnimateSize(ship, eapi.ANIM_REVERSE_LOOP, {48, 48}, 1.5)
