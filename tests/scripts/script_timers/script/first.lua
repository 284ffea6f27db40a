dofile("testlib.lua")

local world = eapi.NewWorld("timers", 10, {l = -100, r = 100, b = -100, t = 100}, 10)
local body = eapi.NewBody(world, {0, 0})

-- Due at one step: they fire in the reverse order of adding.
for i = 1, 3 do
    eapi.AddTimer(body, 0.05, function(owner) say("timer", i, owner == body) end)
end

-- Cancelling drops both ids; a second cancel and nil do nothing.
local before = mapEntries()
local h = eapi.AddTimer(body, 0.02, function() say("cancelled timer fired") end, {"data"})
say("added", mapEntries() - before)
eapi.CancelTimer(h)
say("after cancel", mapEntries() - before)
eapi.CancelTimer(h)
eapi.CancelTimer(nil)
try("cancel count", function() eapi.CancelTimer() end)
try("cancel non-table", function() eapi.CancelTimer(5) end)
-- The handle's two fields are read raw, as the arguments 2 and 3; only a
-- pointer that is no timer record is "Not a timer handle.".
local pending = eapi.AddTimer(body, 0.03, function() say("pending timer fired") end)
local proxy = setmetatable({}, {__index = function(_, k) return pending[k] end})
try("cancel fake", function() eapi.CancelTimer({body, 1}) end)
try("cancel empty table", function() eapi.CancelTimer({}) end)
try("cancel through a metatable", function() eapi.CancelTimer(proxy) end)
try("cancel body only", function() eapi.CancelTimer({body}) end)
try("cancel string id", function() eapi.CancelTimer({pending[1], "x"}) end)
try("cancel negative id", function() eapi.CancelTimer({pending[1], -1}) end)
try("no function id", function() eapi.__AddTimer(body, 1, 0, 0) end)

-- A timer of 0 from the entry script fires at the body's first step; its
-- handle is stale afterwards.
local first
first = eapi.AddTimer(body, 0, function()
    say("first step timer", eapi.GetTime(body))
    eapi.CancelTimer(first)
end)

-- A timer on the world runs on the root body's clock.
eapi.AddTimer(world, 0.1, function(owner, data)
    say("world timer", owner == world, data, eapi.GetTime(world))
    os.exit(0)
end, "payload")
