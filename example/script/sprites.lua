-- Sprites from the game's own images (tools/make-example-images.py draws
-- them), and a magnified copy of some of them, taken at start-up with
-- DrawToTexture.

local world = eapi.NewWorld("sprites", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 100)
eapi.NewCamera(world)

-- A row of gems across the top, one frame of the strip each.
local gems = eapi.ChopImage("image/gems.png", {16, 16})
for i = 0, 3 do
    local frame = eapi.NewSpriteList("image/gems.png", {{16 * i, 0}, {16, 16}})
    eapi.NewTile(world, {-60 + 32 * i, 180}, nil, frame)
end
-- The whole strip's first frame, at four times its size.
eapi.NewTile(world, {-300, 150}, {64, 64}, gems)

-- Ships at their own size in the corners.
local ship = eapi.NewSpriteList("image/ship.png")
eapi.NewTile(world, {-300, -220}, nil, ship)
eapi.NewTile(world, {276, 200}, nil, ship)

-- A picture of the screen as it is now; the part around the gems, shown
-- twice as large below the middle, clear of the hills. Screen rows count
-- from the top: world y is screen row 240 - y.
eapi.DrawToTexture("start-up picture")
local closeup = eapi.NewSpriteList("start-up picture", {{320 - 64, 240 - 200}, {128, 24}})
eapi.NewTile(world, {-128, -150}, {256, 48}, closeup)
