dofile("testlib.lua")

-- Three movers pass through a wall, one unit per 10 ms step; their groups
-- have handlers with different settings.
local world = eapi.NewWorld("handlers", 10, {l = -100, r = 300, b = -100, t = 100}, 20)
-- Each mover has a wall of its own, in lanes 30 units apart.
local function lane(group, y)
    local wall = eapi.NewBody(world, {50, y})
    eapi.NewShape(wall, nil, {l = 0, r = 10, b = 0, t = 10}, "wall")
    local body = eapi.NewBody(world, {30, y})
    eapi.NewShape(body, nil, {l = 0, r = 10, b = 0, t = 10}, group)
    return body
end
local updBody = lane("update", 0)
local silBody = lane("silent", 30)
local killBody = lane("killer", 60)

local counts = {update = 0, silent = 0, killer = 0}
local log = {}
local function handler(name, result)
    return function(a, b, resolve, new)
        counts[name] = counts[name] + 1
        local x = math.floor(eapi.GetPos(updBody).x)
        if new or not resolve then
            log[#log + 1] = string.format("%s x=%d new=%s b=%s", name, x, tostring(new),
                b == nil and "nil" or eapi.GetGroup(b))
        end
        return result(a, b, resolve, new)
    end
end
eapi.Collide(world, "update", "wall", handler("update", function() return false end), true, 1)
eapi.Collide(world, "silent", "wall", handler("silent", function() return true end))
eapi.Collide(world, "killer", "wall", handler("killer", function(a, b, resolve, new)
    if new then eapi.Destroy(b) end
end))

local steps = 0
local function move()
    for _, body in ipairs({updBody, silBody, killBody}) do
        local p = eapi.GetPos(body)
        eapi.SetPos(body, {p.x + 1, p.y})
    end
    steps = steps + 1
    if steps < 45 then
        eapi.AddTimer(world, 0.01, move)
    else
        for _, line in ipairs(log) do say(line) end
        say("calls", counts.update, counts.silent, counts.killer)
        os.exit(0)
    end
end
eapi.AddTimer(world, 0.01, move)
