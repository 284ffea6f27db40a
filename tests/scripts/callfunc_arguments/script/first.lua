-- What a callback receives through eapi.__CallFunc: the event's values, each in
-- its place even when nil, then the data when there is any.
dofile("testlib.lua")

local function show(...)
    local parts = {}
    for i = 1, select("#", ...) do
        parts[i] = tostring((select(i, ...)))
    end
    return select("#", ...) .. " [" .. table.concat(parts, " ") .. "]"
end

local map = eapi.idToObjectMap
map[9001] = function(...) return show(...) end
map[9002] = "data"

-- As the engine calls: function id, data id, timer flag, then the event's
-- values (their count given, as nils may end them).
local cases = {
    {"none, no data", 0, 0},
    {"one, no data", 0, 1, "a"},
    {"one nil, data", 9002, 1, nil},
    {"two, data", 9002, 2, "a", "b"},
    {"three with a nil, data", 9002, 3, "a", nil, "c"},
    {"four ending in nil, data", 9002, 4, "a", "b", nil, nil},
    {"five, data", 9002, 5, "a", nil, "c", nil, "e"},
}
for _, case in ipairs(cases) do
    say(case[1], "->", eapi.__CallFunc(9001, case[2], false, unpack(case, 4, 3 + case[3])))
end

-- A collision handler with data hears the contact and its end, the end without
-- a resolve box.
local world = eapi.NewWorld("w", 10, {l = -100, r = 100, b = -100, t = 100}, 10)
local a = eapi.NewBody(world, {0, 0})
local b = eapi.NewBody(world, {0, 0})
eapi.NewShape(a, nil, {l = 0, r = 10, b = 0, t = 10}, "a")
eapi.NewShape(b, nil, {l = 0, r = 10, b = 0, t = 10}, "b")
local calls = 0
eapi.Collide(world, "a", "b", function(A, B, resolve, new, data)
    calls = calls + 1
    say("collision", calls, type(A), type(B), type(resolve), new, data)
    if calls == 1 then
        eapi.SetPos(b, {50, 50})
    end
end, false, 0, "payload")
eapi.SetStep(a, function(body, data)
    if data ~= "step data" then say("FAILED: step data", data) end
end, "step data")
eapi.AddTimer(world, 0.05, function()
    say("calls", calls)
    eapi.Quit()
end)
