dofile("testlib.lua")

-- A handler that replaces itself when its contact starts: the contact keeps
-- the handler it started with, which hears of its end, so eapi.lua must still
-- know that handler's ids then.
local world = eapi.NewWorld("replace", 10, {l = -100, r = 100, b = -100, t = 100}, 20)
local wall = eapi.NewBody(world, {0, 0})
eapi.NewShape(wall, nil, {l = 0, r = 10, b = 0, t = 10}, "wall")
local mover = eapi.NewBody(world, {5, 0})
eapi.NewShape(mover, nil, {l = 0, r = 10, b = 0, t = 10}, "mover")

local function second(a, b, resolve, new)
    say("second", tostring(new))
end
eapi.Collide(world, "mover", "wall", function(a, b, resolve, new)
    say("first", tostring(new))
    if new then
        eapi.Collide(world, "mover", "wall", second)
    end
end, false, 0, "data")

eapi.AddTimer(world, 0.05, function()
    eapi.SetPos(mover, {50, 0})
    eapi.AddTimer(world, 0.05, function()
        say("done")
        os.exit(0)
    end)
end)
