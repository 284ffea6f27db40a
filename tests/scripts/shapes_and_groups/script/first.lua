dofile("testlib.lua")

local world = eapi.NewWorld("shapes", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 50)
local body = eapi.NewBody(world, {0, 0})

local s = eapi.NewShape(body, nil, {l = 0, r = 10, b = 0, t = 10}, "P")
say("group", eapi.GetGroup(s), eapi.What(s))
local moved = eapi.NewShape(body, {0.5, -0.5}, {l = 0, r = 10, b = 0, t = 10}, "P")
local r = eapi.GetShape(moved)
say("offset truncates", r.l, r.r, r.b, r.t)

local far = eapi.NewBody(world, {10.7, -3.2})
local g = eapi.GetShape(eapi.NewShape(far, nil, {l = 0, r = 10, b = 0, t = 10}, "Q"))
say("world rect", g.l, g.r, g.b, g.t)

-- Selection at a point: an edge counts, one unit beyond does not.
say("select edge", eapi.SelectShape(world, {10, 5}, "P") ~= nil)
say("select outside", eapi.SelectShape(world, {11, 5}, "P"))
say("select unknown group", eapi.SelectShape(world, {5, 5}, "X"))
say("select other group", eapi.GetGroup(eapi.SelectShape(world, {12, 0}, "Q")))

try("invalid rect", function() eapi.NewShape(body, nil, {l = 5, r = 5, b = 0, t = 1}, "P") end)
try("empty group", function() eapi.NewShape(body, nil, {l = 0, r = 1, b = 0, t = 1}, "") end)
try("long group", function() eapi.NewShape(body, nil, {l = 0, r = 1, b = 0, t = 1}, string.rep("g", 30)) end)
try("long collide group", function() eapi.__Collide(world, "P", string.rep("g", 30), 1) end)
try("collide without function", function() eapi.__Collide(world, "P", "Q", nil, true) end)
try("collide count", function() eapi.__Collide(world, "P", "Q") end)
try("shape of tile", function() eapi.GetShape(eapi.NewTile(body, nil, {1, 1})) end)

-- 19 groups per world, then a clear error and no group taken.
for i = 3, 19 do
    eapi.NewShape(body, nil, {l = 0, r = 1, b = 0, t = 1}, "group" .. i)
end
try("twentieth group", function() eapi.NewShape(body, nil, {l = 0, r = 1, b = 0, t = 1}, "one too many") end)
try("twentieth in collide", function() eapi.__Collide(world, "P", "another", 1) end)
eapi.__Collide(world, "P", "group19", 1) -- existing groups still work
-- The selection box around a point at the edge of the int range stays valid.
say("select at the edge", eapi.SelectShape(world, {-2147483648, -2147483648}))
say("done")
os.exit(0)
