dofile("default-config.lua")
Cfg.frequency = 1e9
