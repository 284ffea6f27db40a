dofile("default-config.lua")
Cfg.version = "1234567890"
