-- A strip of hills along the bottom of the screen, their heights from the
-- engine's fractal noise; a fixed seed picks the same stretch in every run.

local world = eapi.NewWorld("terrain", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 100)
eapi.NewCamera(world, {0, 0}, {640, 80}, {l = 0, r = 640, t = 400, b = 480})

eapi.RandomSeed(2024)
local start = eapi.Random() % 200
local ground = eapi.NewBody(world, {-320, -40})
for i = 0, 79 do
    local height = 4 + 100 * eapi.Fractal(start + i * 0.08, 0.5, 0.25, 1, 4)
    eapi.NewTile(ground, {i * 8, 0}, {7, height})
end
