dofile("testlib.lua")
try("quit count", function() eapi.Quit(1) end)
eapi.Quit()
say("not reached")
