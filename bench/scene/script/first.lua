-- The frame scene: 5000 tiles of one texture seen by BenchCameras cameras.
-- BenchScene chooses how they stand:
--   static    all tiles on the world's root body
--   bodies    a body for each tile, unmoving
--   setvel    a body for each tile, each moved by eapi.SetVel
--   luastep   a body for each tile, all moved by one Lua step function with
--             eapi.SetPos at every 10 ms step
-- Returns the name of a missing operation when the engine cannot build the
-- scene.

local scene = BenchScene
if scene == "setvel" and not eapi.SetVel then
    return "eapi.SetVel"
elseif scene == "luastep" and not eapi.__SetStep then
    return "eapi.__SetStep"
end

local world = eapi.NewWorld("bench", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 100)
for k = 0, BenchCameras - 1 do
    eapi.NewCamera(world, {0, 0}, {320, 240}, BenchViewport(k, BenchCameras))
end

local bodies, xs, ys = {}, {}, {}
for i = 0, 4999 do
    local x, y = BenchTileSpot(i)
    if scene == "static" then
        eapi.NewTile(world, {x, y}, {8, 8}, BenchSprite, 0)
    else
        local body = eapi.NewBody(world, {x, y})
        eapi.NewTile(body, {0, 0}, {8, 8}, BenchSprite, 0)
        bodies[#bodies + 1], xs[#xs + 1], ys[#ys + 1] = body, x, y
    end
end

if scene == "setvel" then
    for i, body in ipairs(bodies) do
        eapi.SetVel(body, {i % 7 - 3, i % 5 - 2})
    end
elseif scene == "luastep" then
    local step = 0
    eapi.SetStep(world, function()
        step = step + 1
        local d = math.abs(step % 40 - 20) - 10
        for i, body in ipairs(bodies) do
            eapi.SetPos(body, {xs[i] + d, ys[i]})
        end
    end)
end
