-- An MP3 started before and inside the frames that the player cannot take
-- as its first.
dofile("testlib.lua")

eapi.PlayMusic("stereo44-mono44-noinfo.mp3", 0, 1, 0, 0.2)
say("start at 0.2 playing")
eapi.PlayMusic("stereo44-mono44-noinfo.mp3", 0, 1, 0, 0.3)
say("past the limit playing")
eapi.Quit()
