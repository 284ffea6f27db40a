-- Music started at a position: the formats whose position the mixer cannot
-- set play nothing, and the log says so.
dofile("testlib.lua")

-- One second of 8-bit mono silence at 8000 Hz.
local rate, n = 8000, 8000
local f = assert(io.open("quiet.wav", "wb"))
f:write("RIFF", le(36 + n, 4), "WAVE", "fmt ", le(16, 4), le(1, 2), le(1, 2), le(rate, 4),
        le(rate, 4), le(1, 2), le(8, 2), "data", le(n, 4), string.rep("\128", n))
f:close()

eapi.PlayMusic("quiet.wav", 0, 1, 0, 0.5)
say("wav at 0.5 playing")
eapi.PlayMusic("quiet.wav")
say("wav from the start")
eapi.PlayMusic("tone-2s.ogg", 0, 1, 0, 1)
say("ogg at 1")
-- A position is read as a float, as every number argument: infinity is refused.
try("ogg at math.huge", function() eapi.PlayMusic("tone-2s.ogg", 0, 1, 0, math.huge) end)
try("ogg at 1e39", function() eapi.PlayMusic("tone-2s.ogg", 0, 1, 0, 1e39) end)
eapi.Quit()
