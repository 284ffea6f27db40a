dofile("testlib.lua")

-- The C library's generator: the first noise evaluation leaves it alone.
eapi.RandomSeed(1, true)
say("seed 1 true:", eapi.Random(), eapi.Random())
say("fractal:", string.format("%.6f", eapi.Fractal(0.1, 0.2, 0.3, 1, 4)))
say("third:", eapi.Random())
eapi.RandomSeed(1, true)
say("again:", eapi.Random(), eapi.Random(), eapi.Random())
-- Back to the engine's own, seeded afresh.
eapi.RandomSeed(42, false)
say("seed 42:", eapi.Random())
eapi.Quit()
