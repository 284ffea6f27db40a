dofile("testlib.lua")
local made = 0
local function new(...) local w = eapi.NewWorld(...); made = made + 1; return w end
local full = 2^31 - 1
say("at the limit:", eapi.What(new("w", 10, {l = 0, r = 2048, b = 0, t = 2048}, 1)))
try("4e8 cells", function() new("w", 33, {l = -20000, r = 20000, b = -20000, t = 20000}, 2) end)
try("one row more", function() new("w", 10, {l = 0, r = 2048, b = 0, t = 2049}, 1) end)
try("whole int range", function() new("w", 10, {l = -full - 1, r = full, b = -full - 1, t = full}, 1) end)
say("worlds made:", made)
os.exit(0)
