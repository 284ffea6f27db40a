dofile("testlib.lua")
local w = eapi.NewWorld("w", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 50)
local body = eapi.NewBody(w, {0, 0})
eapi.NewTile(body, nil, {10, 10})
local cases = {
    {pos = {3e9, 0}},
    {pos = {-3e38, 3e38}, size = {2147483520, 2147483520}},
    {viewport = {l = 0, r = 100, b = -2147483600, t = -2147483648}},
    {viewport = {l = 0, r = 2^31 - 1, b = 100, t = 0}},
    {viewport = {l = -2147483648, r = -2147483600, b = 2147483647, t = 2147483600}},
    {size = {1, 1}},
}
for _, c in ipairs(cases) do
    eapi.NewCamera(w, c.pos, c.size, c.viewport)
end
-- A camera moved far away after it was made draws as well.
eapi.SetPos(eapi.NewCamera(w), {-2147483648, 2147483647})

local frames = 0
local function frame()
    frames = frames + 1
    if frames == 3 then
        say("drew 3 frames")
        eapi.Quit()
    end
    eapi.AddTimer(w, 0.01, frame)
end
eapi.AddTimer(w, 0.01, frame)
