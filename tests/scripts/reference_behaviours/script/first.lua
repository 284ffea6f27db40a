-- Behaviours that docs/reference.md states and a newcomer would not guess.
dofile("testlib.lua")

local area = {l = -100, r = 100, b = -100, t = 100}
writeBMP("strip.bmp", 4, 1, function(x) return 60 * x, 0, 0 end)

-- SetAnimPos shows frame floor((n - 1) * fraction): the last frame only when
-- the fraction rounds to 1.
local function animPos(world)
    local tile = eapi.NewTile(world, nil, nil, eapi.ChopImage("strip.bmp", {1, 1}), 0)
    local shown = {}
    for _, f in ipairs({0, 0.33, 0.5, 0.67, 0.99, -0.00000001, 1, 1.5, -0.25}) do
        eapi.SetAnimPos(tile, f)
        shown[#shown + 1] = f .. "=" .. eapi.GetFrame(tile)
    end
    say("anim pos", table.concat(shown, " "))
end

-- Shape edges are cut toward zero in world coordinates.
local function edges(world)
    local function box(s) local r = eapi.GetShape(s) return r.l .. " " .. r.r .. " " .. r.b .. " " .. r.t end
    say("edges", box(eapi.NewShape(world, nil, {l = -1.5, r = 1.5, b = 0.5, t = 3.7}, "edge")))
    local body = eapi.NewBody(world, {10.6, -10.6})
    say("edges on body", box(eapi.NewShape(body, nil, {l = 0, r = 2, b = 0, t = 2}, "edge")))
end

-- resolve is worked out per handler call: the handler of higher priority
-- moves the ball, the next one sees it moved.
local function resolveTiming(world, nextStage)
    local ball = eapi.NewBody(world, {0, 0})
    eapi.NewShape(ball, nil, {l = 0, r = 4, b = 0, t = 4}, "ball")
    eapi.NewShape(world, nil, {l = 2, r = 12, b = -10, t = 2}, "wall")
    eapi.NewShape(world, nil, {l = 2, r = 12, b = -10, t = 2}, "wall2")
    eapi.Collide(world, "ball", "wall", function(_, _, resolve)
        if resolve then
            say("first resolve t", resolve.t)
            eapi.SetPos(ball, {0, 1})
        end
    end, false, 1)
    eapi.Collide(world, "ball", "wall2", function(_, _, resolve)
        if resolve then
            say("second resolve t", resolve.t)
            -- Clear from inside a collision handler, then the next scene.
            eapi.Clear()
            nextStage()
        end
    end, false, 0)
end

-- An image only drawn, never asked for again, is freed at the fifth Clear.
local strip
local function freedAtFifthClear(n)
    local world = eapi.NewWorld("level" .. n, 10, area, 10)
    eapi.NewCamera(world)
    if n == 0 then strip = eapi.NewSpriteList("strip.bmp") end
    local drawn = pcall(eapi.NewTile, world, nil, nil, strip, 0)
    say("clears", n, eapi.What(strip), drawn)
    if n == 6 then
        eapi.Quit()
    end
    -- Clear from a step function.
    eapi.SetStep(world, function()
        eapi.Clear()
        freedAtFifthClear(n + 1)
    end)
end

local world = eapi.NewWorld("first", 10, area, 10)
animPos(world)
edges(world)
resolveTiming(world, function() freedAtFifthClear(0) end)
