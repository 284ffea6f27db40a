dofile("default-config.lua")
-- Beyond 32 bits: refused, not wrapped to 1410065408.
Cfg.screenWidth = 1e10
