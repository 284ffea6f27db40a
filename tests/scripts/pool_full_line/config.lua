dofile("default-config.lua")
Cfg.poolsize.tile = 2
