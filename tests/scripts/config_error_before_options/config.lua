dofile("default-config.lua")
Cfg.debug = 1
