dofile("default-config.lua")
Cfg.stereo = nil
