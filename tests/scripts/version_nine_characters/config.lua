dofile("default-config.lua")
Cfg.version = "123456789"
