dofile("testlib.lua")

-- A body position takes the animation types 1 to 5. The call accepts any
-- type; the program ends when the position is first evaluated after the
-- animation's start.
local world = eapi.NewWorld("anim", 20, {l = -100, r = 100, b = -100, t = 100}, 10)
local body = eapi.NewBody(world, {0, 0})
local late = eapi.NewBody(world, {0, 0})
eapi.AnimatePos(late, 200, {10, 10}, 1, 100)
say("late start read", eapi.GetPos(late).x)
eapi.AnimatePos(body, eapi.ANIM_REVERSE_LOOP, {10, 10}, 1)
say("accepted", eapi.GetPos(body).x)
eapi.SetStep(world, function() say("stepped") end)
