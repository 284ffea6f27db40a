dofile("default-config.lua")
Cfg.printExtensions = true
Cfg.windowWidth = 400
