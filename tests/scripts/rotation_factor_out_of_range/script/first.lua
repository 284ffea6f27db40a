dofile("testlib.lua")

-- A rotating body on its parent's position warns and stays there; an
-- approach factor outside (0, 1] ends the program at the body's first step,
-- where no protected call is active.
local world = eapi.NewWorld("rot", 20, {l = -100, r = 100, b = -100, t = 100}, 10)
local centre = eapi.NewBody(world, {0, 0})
eapi.SetStepC(centre, eapi.STEPFUNC_ROT, {1})
local steps = 0
eapi.SetStep(world, function()
    steps = steps + 1
    if steps == 2 then
        say("centre", eapi.GetPos(centre).x, eapi.GetPos(centre).y)
        eapi.SetStepC(eapi.NewBody(world, {10, 0}), eapi.STEPFUNC_ROT, {1, 0, 1.5})
    end
end)
