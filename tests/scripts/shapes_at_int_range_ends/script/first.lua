dofile("testlib.lua")
-- A grid over the whole int range: shapes at its ends saturate there and
-- stay valid boxes for the grid, the collision test and selection.
local max = 2^31 - 1
local w = eapi.NewWorld("w", 10, {l = -max - 1, r = max, b = -max - 1, t = max}, 2^24)
local parent = eapi.NewBody(w, {0.6, 0})
local child = eapi.NewBody(parent, {0.6, 0})
local a = eapi.NewShape(child, nil, {l = max - 646, r = max, b = 0, t = 10}, "a")
local other = eapi.NewBody(w, {0, 0})
local b = eapi.NewShape(other, nil, {l = max - 300, r = max, b = 0, t = 10}, "b")
-- A narrow box out there has no width left in single precision.
try("collapsed", function() eapi.NewShape(other, nil, {l = max - 47, r = max, b = 0, t = 10}, "new") end)
try("moved past the end", function() eapi.NewShape(other, {3e9, 0}, {l = 0, r = 10, b = 0, t = 10}, "new") end)
say("no group made", eapi.SelectShape(w, {2147483520, 5}, "new"))
local low = eapi.NewShape(eapi.NewBody(w, {-0.6, 0}), nil, {l = -max - 1, r = -max + 299, b = 0, t = 10}, "b")

local function box(r) return r.l .. "," .. r.r .. "," .. r.b .. "," .. r.t end
say("select at the top end", eapi.SelectShape(w, {2147483520, 5}, "b") == b)
say("select at the bottom end", eapi.SelectShape(w, {-max - 1, 5}, "b") == low)
-- Moving a shape past the end of the range is refused and leaves it in place.
local before = box(eapi.GetShape(low))
say("shape moved past the end", pcall(eapi.SetPos, low, {-3e9, 0}))
say("shape stays", box(eapi.GetShape(low)) == before)

eapi.Collide(w, "a", "b", function(sa, sb, resolve, new)
    say("contact", sa == a, sb == b, new, box(resolve))
    eapi.Quit()
end)
