dofile("testlib.lua")

local box = {l = -100, r = 100, b = -100, t = 100}
local world = eapi.NewWorld("doomed", 10, box, 10)
local clock = eapi.NewWorld("clock", 10, box, 10)
local body = eapi.NewBody(world, {0, 0})
local child = eapi.NewBody(body, {1, 1})
local t1 = eapi.NewTile(body, nil, {4, 4})
local t2 = eapi.NewTile(child, nil, {4, 4})
local shape = eapi.NewShape(body, nil, {l = 0, r = 1, b = 0, t = 1}, "g")
local camera = eapi.NewCamera(world)

-- A body goes with its child, tiles, shapes and timers (whose ids are dropped).
local before = mapEntries()
eapi.AddTimer(body, 5, function() say("timer of a destroyed body fired") end, "d")
eapi.AddTimer(child, 5, function() say("timer of a destroyed child fired") end)
say("timer ids", mapEntries() - before)
eapi.Destroy(body)
say("after destroy", eapi.What(body), eapi.What(child), eapi.What(t1), eapi.What(t2), eapi.What(shape),
    mapEntries() - before)
try("destroy twice", function() eapi.Destroy(body) end)
try("stale tile", function() eapi.GetSpriteList(t1) end)
try("stale shape", function() eapi.GetGroup(shape) end)
try("destroy camera", function() eapi.Destroy(camera) end)
try("destroy root", function() eapi.Destroy(eapi.GetBody(world)) end)
try("clear count", function() eapi.__Clear(1) end)

-- A destroyed world fails the World check until the frame frees it; its root
-- body's handle fails at the World level.
local root = eapi.GetBody(world)
eapi.Destroy(world)
try("destroyed world", function() eapi.NewCamera(world) end)
try("root of destroyed world", function() eapi.GetTime(root) end)
try("destroy world twice", function() eapi.Destroy(world) end)
say("camera gone", eapi.What(camera))
say("destroyed world reads", eapi.What(world), eapi.What(root)) -- the texts above say World

-- The first frame may take up to 50 ms of steps: wait past it.
eapi.AddTimer(clock, 0.2, function()
    -- Freed by the frame: now every level-1 check sees a released record.
    try("freed world", function() eapi.NewCamera(world) end)
    try("freed root", function() eapi.GetTime(root) end)

    -- Pausing: a paused world's timers wait; Resume restarts them.
    local w2 = eapi.NewWorld("paused", 10, box, 10)
    eapi.AddTimer(w2, 0, function() say("paused world's timer") end)
    eapi.Pause(w2)
    try("pause tile", function() eapi.Pause(eapi.NewTile(w2, nil, {1, 1})) end)
    eapi.AddTimer(clock, 0.05, function()
        say("resuming")
        eapi.Resume(w2)
        eapi.AddTimer(clock, 0.05, function()
            eapi.BindKeyboard(function() end)
            eapi.Clear()
            say("after clear", eapi.What(w2), eapi.What(clock))
            os.exit(0)
        end)
    end)
end)
