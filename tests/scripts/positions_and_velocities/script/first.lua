dofile("testlib.lua")

local function v(p) return p.x .. "," .. p.y end
local function box(s)
    local b = eapi.GetShape(s)
    return b.l .. "," .. b.r .. "," .. b.b .. "," .. b.t
end

local world = eapi.NewWorld("motion", 20, {l = -1000, r = 1000, b = -1000, t = 1000}, 50)
local root = eapi.GetBody(world)
local parent = eapi.NewBody(world, {10, 0})
local body = eapi.NewBody(parent, {5, 5})
local tile = eapi.NewTile(body, {1, 2}, {10, 20})
local camera = eapi.NewCamera(world, {100, 50}, {320, 240})
local other = eapi.NewBody(world, {-20, 30})

-- Positions relative to the parent, to a world, to a body and to a camera.
say("relative", v(eapi.GetPos(body)), "world", v(eapi.GetPos(body, world)),
    "self", v(eapi.GetPos(body, body)), "other", v(eapi.GetPos(body, other)),
    "camera", v(eapi.GetPos(body, camera)), "camera centre", v(eapi.GetPos(camera)),
    "camera to world", v(eapi.GetPos(camera, world)))
say("tile", v(eapi.GetPos(tile)), v(eapi.GetPos(tile, "any")), v(eapi.GetPos(tile, 5)))
try("relto number", function() eapi.GetPos(body, 5) end)
try("relto tile", function() eapi.GetPos(body, tile) end)
try("GetPos world", function() eapi.GetPos(world) end)
try("GetPos count", function() eapi.GetPos(body, world, 3) end)

-- Setting positions: X and Y alone, centred, and the kinds each takes.
eapi.SetPosX(body, 7)
eapi.SetPosY(tile, -4)
say("SetPosX/Y", v(eapi.GetPos(body)), v(eapi.GetPos(tile)))
eapi.SetPosCentered(tile, {100, 100})
say("centred tile", v(eapi.GetPos(tile)))
eapi.SetPosCentered(camera, {200, 200})
say("centred camera", v(eapi.GetPos(camera)))
eapi.SetPosX(camera, 100)
eapi.SetPosY(camera, 50)
try("SetPosX shape", function() eapi.SetPosX(eapi.NewShape(other, nil, {l = 0, r = 1, b = 0, t = 1}, "s"), 5) end)
try("SetPos world", function() eapi.SetPos(world, {0, 0}) end)
try("SetPos root", function() eapi.SetPos(root, {1, 0}) end)
try("SetPosCentered body", function() eapi.SetPosCentered(body, {0, 0}) end)
try("SetPosX count", function() eapi.SetPosX(body) end)

-- Shapes move by the vector rounded half up, from where they are.
local shape = eapi.NewShape(world, nil, {l = 0, r = 10, b = 0, t = 10}, "s")
eapi.SetPos(shape, {2.5, -2.5})
say("shape once", box(shape))
eapi.SetPos(shape, {2.5, -2.5})
say("shape twice", box(shape))
eapi.SetPos(shape, {0.4, 0.49})
say("shape small", box(shape))
eapi.SetPos(shape, {-0.5, 0.5})
say("shape halves", box(shape))
for _, d in ipairs({{2147483647, 0}, {3e9, 0}, {-3e9, 0}, {0, 3e9}, {0, -3e9}}) do try("shape out of range " .. d[1] .. "," .. d[2], function() eapi.SetPos(shape, d) end) end
say("shape kept", box(shape))

-- Before the first step the previous position is the initial one.
local fresh = eapi.NewBody(parent, {3, 4})
say("fresh delta", v(eapi.GetDeltaPos(fresh)), "prev", v(eapi.GetPrevPos(fresh)))
eapi.SetPos(fresh, {4, 6})
say("moved before a step", v(eapi.GetDeltaPos(fresh)), "prev", v(eapi.GetPrevPos(fresh)))
say("camera prev", v(eapi.GetPrevPos(camera)))
try("delta camera", function() eapi.GetDeltaPos(camera) end)
try("prev tile", function() eapi.GetPrevPos(tile) end)

-- Velocities: SetVel starts stepfunc_std, SetVelX only stores.
local runner = eapi.NewBody(world, {0, 0})
local stored = eapi.NewBody(world, {0, 0})
local scripted = eapi.NewBody(world, {0, 0})
eapi.SetVel(runner, {10, 0})
eapi.SetAcc(runner, {0, -10})
eapi.SetVelX(stored, 10)
eapi.SetVelY(stored, 3)
eapi.SetStep(scripted, function() end)
eapi.SetVel(scripted, {5, 5})
say("stored", v(eapi.GetVel(stored)), eapi.__GetStep(stored))
say("scripted keeps its function", type(eapi.GetStep(scripted)))
say("camera vel", v(eapi.GetVel(camera)))
try("SetVel root", function() eapi.SetVel(root, {1, 0}) end)
try("SetAcc world", function() eapi.SetAcc(world, {1, 0}) end)
try("SetVel tile", function() eapi.SetVel(tile, {1, 0}) end)
try("SetVelX tile", function() eapi.SetVelX(tile, 1) end)
try("GetVel shape", function() eapi.GetVel(shape) end)
try("SetVel no vector", function() eapi.SetVel(runner, 5) end)

-- The body tree: Link and Unlink keep the world position, end a position
-- animation and refuse what would break the tree.
local a = eapi.NewBody(world, {100, 0})
local b = eapi.NewBody(a, {0, 100})
local mover = eapi.NewBody(world, {1, 1})
eapi.AnimatePos(mover, eapi.ANIM_LOOP, {50, 50}, 1)
eapi.Link(mover, b)
say("linked", v(eapi.GetPos(mover)), "world", v(eapi.GetPos(mover, world)))
eapi.Link(mover, b)
try("link below itself", function() eapi.Link(a, b) end)
try("link to itself", function() eapi.Link(a, a) end)
try("link root", function() eapi.Link(root, a) end)
try("link camera body", function() eapi.Link(eapi.GetBody(camera), a) end)
try("link to world", function() eapi.Link(a, world) end)
try("link to camera", function() eapi.Link(a, camera) end)
local world2 = eapi.NewWorld("other", 20, {l = -100, r = 100, b = -100, t = 100}, 50)
try("link across worlds", function() eapi.Link(a, eapi.NewBody(world2, {0, 0})) end)
eapi.Link(a, eapi.GetBody(camera))
say("under camera", v(eapi.GetPos(a)), v(eapi.GetPos(b, world)))
eapi.Unlink(a)
say("unlinked", v(eapi.GetPos(a)), v(eapi.GetPos(b, world)))
eapi.Unlink(a)
eapi.AnimatePos(b, eapi.ANIM_CLAMP, {0, 0}, 10)
eapi.Unlink(b)
say("unlinked animated", v(eapi.GetPos(b)))
try("unlink root", function() eapi.Unlink(root) end)
try("unlink camera body", function() eapi.Unlink(eapi.GetBody(camera)) end)
try("unlink world", function() eapi.Unlink(world) end)
say("children hidden", eapi.GetChildren)

-- Animated positions, and the kinds AnimatePos takes.
local anim = eapi.NewBody(world, {0, 0})
eapi.AnimatePos(anim, eapi.ANIM_CLAMP, {10, 20}, 0.08)
local wide = eapi.NewBody(world, {0, 0})
eapi.AnimatePos(wide, 256 + eapi.ANIM_CLAMP, {100, 0}, 1) -- the low 8 bits count
eapi.AnimatePos(tile, eapi.ANIM_REVERSE_CLAMP, {0, 0}, 1, -0.5)
eapi.AnimatePos(camera, eapi.ANIM_CLAMP, {0, 0}, 0.04)
try("AnimatePos count", function() eapi.AnimatePos(anim, 1, {0, 0}) end)
try("AnimatePos shape", function() eapi.AnimatePos(shape, 1, {0, 0}, 1) end)
try("AnimatePos root", function() eapi.AnimatePos(root, 1, {0, 0}, 1) end)
try("AnimatePos negative type", function() eapi.AnimatePos(anim, -1, {0, 0}, 1) end)

-- A world destroyed in this frame keeps its root record until the frame ends.
local gone = eapi.NewWorld("gone", 20, {l = -100, r = 100, b = -100, t = 100}, 50)
local goneRoot = eapi.GetBody(gone)
eapi.Destroy(gone)
try("SetVel dead root", function() eapi.SetVel(goneRoot, {1, 0}) end)
try("SetVelX dead root", function() eapi.SetVelX(goneRoot, 1) end)
try("delta dead root", function() eapi.GetDeltaPos(goneRoot) end)
try("link dead root", function() eapi.Link(other, goneRoot) end)

local steps = 0
eapi.SetAfterStep(runner, function()
    steps = steps + 1
    if steps == 1 then
        say("runner", v(eapi.GetPos(runner)), "vel", v(eapi.GetVel(runner)), "delta", v(eapi.GetDeltaPos(runner)))
        say("stored", v(eapi.GetPos(stored)))
        say("fresh delta after a step", v(eapi.GetDeltaPos(fresh)))
        say("camera animated", v(eapi.GetPos(camera)), "prev", v(eapi.GetPrevPos(camera)))
    elseif steps == 5 then
        say("anim", v(eapi.GetPos(anim)), "wide", v(eapi.GetPos(wide)), "tile", v(eapi.GetPos(tile)),
            "camera", v(eapi.GetPos(camera)))
        say("linked stays", v(eapi.GetPos(mover)), "unlinked stays", v(eapi.GetPos(b)))
        os.exit(0)
    end
end)
