-- A third tile in a pool of two ends the game with the pool's size and name.
local world = eapi.NewWorld("w", 10, {l = -100, r = 100, b = -100, t = 100}, 10)
for _ = 1, 3 do eapi.NewTile(world, nil, {1, 1}) end
