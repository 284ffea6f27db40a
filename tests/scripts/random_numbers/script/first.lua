dofile("testlib.lua")

local function three()
    return eapi.Random() .. " " .. eapi.Random() .. " " .. eapi.Random()
end

-- The engine's own generator starts from state 1.
say("start:", three())
eapi.RandomSeed(42)
say("seed 42:", three())
eapi.RandomSeed(42, false)
say("seed 42 false:", three())
eapi.RandomSeed(42, nil)
say("seed 42 nil:", three())
eapi.RandomSeed(4294967297) -- the low 32 bits: 1
say("seed 2^32+1:", three())

-- Refused calls change neither the choice nor the sequence.
eapi.RandomSeed(42)
say("first:", eapi.Random())
try("Random count", eapi.Random, 1)
try("RandomSeed none", eapi.RandomSeed)
try("RandomSeed three", eapi.RandomSeed, 1, true, 3)
try("negative seed", eapi.RandomSeed, -1)
try("number for boolean", eapi.RandomSeed, 1, 0)
try("string for boolean", eapi.RandomSeed, 1, "true")
try("string seed", eapi.RandomSeed, "seed")
try("Fractal count", eapi.Fractal, 1, 2, 3, 4)
try("Fractal six", eapi.Fractal, 1, 2, 3, 4, 5, 6)
try("Fractal string", eapi.Fractal, 1, "y", 3, 4, 5)
try("Fractal octaves", eapi.Fractal, 1, 2, 3, 4, {})
try("Fractal huge", eapi.Fractal, 1e39, 2, 3, 4, 5)
say("second:", eapi.Random())

-- Without octaves no noise is evaluated. The first evaluation builds the
-- noise tables from the same generator and leaves it re-seeded.
say("octaves 0:", eapi.Fractal(0.25, 0.5, 0.75, 1, 0), eapi.Fractal(0.25, 0.5, 0.75, 1, -3))
say("third:", eapi.Random())
say("fractal:", string.format("%.6f %.6f", eapi.Fractal(0.1, 0.2, 0.3, 1, 4),
                              eapi.Fractal(1.5, -2.25, 0.75, 0.5, 6)))
say("after Fractal:", three())
say("lattice:", eapi.Fractal(3, -4, 5, 1, 1))
eapi.RandomSeed(42)
say("seed 42 again:", three())
eapi.Quit()
