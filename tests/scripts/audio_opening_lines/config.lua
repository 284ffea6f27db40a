dofile("default-config.lua")
Cfg.frequency = 11025
Cfg.channels = 20
Cfg.chunksize = 1024
Cfg.stereo = false
