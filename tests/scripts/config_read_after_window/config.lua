dofile("default-config.lua")
Cfg.printExtensions = 1
