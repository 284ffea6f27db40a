dofile("testlib.lua")

-- Errors that the wrappers of eapi.lua re-raise name this script's line.
local world = eapi.NewWorld("wrappers", 20, {l = -100, r = 100, b = -100, t = 100}, 10)
local tile = eapi.NewTile(world, nil, {8, 8})
local before = mapEntries()
try("Collide", function() eapi.Collide(tile, "a", "b", function() end, false, 0, {}) end)
try("Collide no function", function() eapi.Collide(world, "a", "b", 5) end)
try("Collide update", function() eapi.Collide(world, "a", "b", nil, true) end)
try("BindKeyboard", function() eapi.BindKeyboard(5) end)
try("BindJoystickButton", function() eapi.BindJoystickButton({}) end)
try("BindJoystickAxis", function() eapi.BindJoystickAxis("f") end)
try("AddTimer", function() eapi.AddTimer(tile, 1, function() end) end)
try("SetStep", function() eapi.SetStep(tile, function() end, {}) end)
try("SetStepC", function() eapi.SetStepC(world, eapi.STEPFUNC_ROT, {1}) end)
try("GetAfterStep", function() eapi.GetAfterStep(tile) end)
say("ids left by failed calls", mapEntries() - before)
-- Uncaught, the traceback's error line names this script too.
eapi.Collide(world, "a", "b", nil, false, 3)
