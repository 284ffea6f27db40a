-- Bodies moved by the engine itself: a small solar system orbiting with the
-- rotating built-in step function, and balls thrown by velocities that fall
-- under an acceleration and bounce off the edges of the screen.

local world = eapi.NewWorld("motion", 20, {l = -1000, r = 1000, b = -1000, t = 1000}, 100)
eapi.NewCamera(world)

-- The sun sits to the right; planets circle it, a moon circles the last one.
local sun = eapi.NewBody(world, {200, 120})
eapi.NewTileCentered(sun, nil, {20, 20}, nil, 1)
local planets = {
    -- distance, size, {target speed, start speed, approach factor}
    {30, 6, {2.5}},
    {55, 9, {-1.2, 0, 0.02}},
    {85, 12, {0.7, 3, 0.01}},
}
local last
for i, p in ipairs(planets) do
    local planet = eapi.NewBody(sun, {p[1], 0})
    eapi.NewTileCentered(planet, nil, {p[2], p[2]}, nil, 2)
    eapi.SetStepC(planet, eapi.STEPFUNC_ROT, p[3])
    last = planet
end
local moon = eapi.NewBody(last, {0, 16})
eapi.NewTileCentered(moon, nil, {4, 4}, nil, 3)
eapi.SetStepC(moon, eapi.STEPFUNC_ROT, {4})

-- Balls start with a velocity and fall; the after-step function turns them
-- round at the edges of the view, keeping the speed they have.
local half = {x = 310, y = 230}
for i = 1, 5 do
    local ball = eapi.NewBody(world, {-250 + 30 * i, 100})
    eapi.NewTileCentered(ball, nil, {8, 8}, nil, 4)
    eapi.SetVel(ball, {40 * i - 120, 20 * i})
    eapi.SetAcc(ball, {0, -150})
    eapi.SetAfterStep(ball, function(b)
        local pos, vel = eapi.GetPos(b), eapi.GetVel(b)
        if (pos.x > half.x and vel.x > 0) or (pos.x < -half.x and vel.x < 0) then
            eapi.SetVelX(b, -vel.x)
        end
        if pos.y < -half.y and vel.y < 0 then
            eapi.SetVelY(b, -vel.y)
        end
    end)
end
