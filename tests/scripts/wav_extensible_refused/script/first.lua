-- What `sox -n hit.wav synth 0.1 sine 880` writes by default: 32-bit samples
-- in a WAVE_FORMAT_EXTENSIBLE header, which SDL 1.2's loader cannot read.
dofile("testlib.lua")
local samples = 480
local fmt = le(0xFFFE, 2) .. le(1, 2) .. le(48000, 4) .. le(48000 * 4, 4) .. le(4, 2) .. le(32, 2)
    .. le(22, 2) .. le(32, 2) .. le(4, 4)
    .. "\1\0\0\0\0\0\16\0\128\0\0\170\0\56\155\113" -- the PCM sub-format
local data = string.rep("\0", samples * 4)
local f = assert(io.open("hit.wav", "wb"))
f:write("RIFF", le(4 + 8 + #fmt + 8 + #data, 4), "WAVE", "fmt ", le(#fmt, 4), fmt,
        "data", le(#data, 4), data)
f:close()

local world = eapi.NewWorld("w", 10, {l = -100, r = 100, b = -100, t = 100}, 10)
pcall(eapi.PlaySound, world, "hit.wav")
io.stderr:write("not reached\n")
