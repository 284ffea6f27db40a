-- A strip of hills along the bottom of the screen, between the corners, their
-- heights from the engine's fractal noise; a fixed seed picks the same stretch
-- in every run.

local world = eapi.NewWorld("terrain", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 100)
eapi.NewCamera(world, {0, 0}, {480, 60}, {l = 80, r = 560, t = 420, b = 480})

eapi.RandomSeed(2024)
local start = eapi.Random() % 200
local ground = eapi.NewBody(world, {-240, -30})
for i = 0, 59 do
    local height = 4 + 80 * eapi.Fractal(start + i * 0.08, 0.5, 0.25, 1, 4)
    eapi.NewTile(ground, {i * 8, 0}, {7, height})
end
