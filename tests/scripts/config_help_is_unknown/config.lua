dofile("default-config.lua")
Cfg.version = {} -- read after the options: the usage comes first
