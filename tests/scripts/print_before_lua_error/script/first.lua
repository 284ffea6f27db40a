-- stdout is a file, so these lines wait in its buffer until something flushes it.
print("printed at start-up")
local world = eapi.NewWorld("w", 10, {l = -100, r = 100, b = -100, t = 100}, 10)
eapi.AddTimer(world, 0.05, function()
    print("printed in the timer")
    error("ends the game")
end)
