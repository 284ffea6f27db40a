-- A FIFO as an image the game catches; as music it ends the program.
dofile("testlib.lua")

try("pipe image", function() eapi.NewSpriteList("pipe.png") end)
eapi.PlayMusic("pipe.ogg")
io.stderr:write("played\n")
