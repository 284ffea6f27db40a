dofile("testlib.lua")

-- A mover of group "bullet" travels right through a wall of group "wall",
-- one unit per 10 ms step.
local world = eapi.NewWorld("hits", 10, {l = -100, r = 200, b = -100, t = 100}, 20)
local wall = eapi.NewBody(world, {50, 0})
local wallShape = eapi.NewShape(wall, nil, {l = 0, r = 10, b = 0, t = 10}, "wall")
local mover = eapi.NewBody(world, {30, 0})
local bullet = eapi.NewShape(mover, nil, {l = 0, r = 10, b = 0, t = 10}, "bullet")

local steps = 0
local calls = {}
eapi.Collide(world, "bullet", "wall", function(a, b, resolve, new)
    local x = eapi.GetPos(mover).x
    if resolve then
        calls[#calls + 1] = string.format("x=%d new=%s a=%s b=%s resolve=%d,%d,%d,%d", x,
            tostring(new), tostring(a == bullet), tostring(b == wallShape),
            resolve.l, resolve.r, resolve.b, resolve.t)
    else
        calls[#calls + 1] = string.format("x=%d end a=%s b=%s", x, tostring(a == bullet), tostring(b == wallShape))
    end
end, false, 0)

-- Move the mover with a timer chain (one unit per step).
local function move()
    local p = eapi.GetPos(mover)
    eapi.SetPos(mover, {p.x + 1, p.y})
    steps = steps + 1
    if steps < 40 then
        eapi.AddTimer(mover, 0.01, move)
    else
        for _, c in ipairs(calls) do say(c) end
        os.exit(0)
    end
end
eapi.AddTimer(mover, 0.01, move)
