-- The script half of tarnwick's engine interface.
--
-- The engine calls scripts through one function, eapi.__CallFunc, with
-- integer ids; this file keeps the functions and data behind those ids in
-- eapi.idToObjectMap and wraps every eapi operation whose name begins with
-- two underscores, so that a game hands over plain Lua functions.
--
-- A callback receives the event's values, followed by the data given when it
-- was registered (when there was any):
--   step and after-step functions:  fn(object, data)
--   timers:                         fn(owner, data)
--   collision handlers:             fn(shapeA, shapeB, resolve, new, data) -> true to silence
--   keys:                           fn(key, pressed, data), key = {scancode =, keycode =}
--   joystick buttons (and hats):    fn(joystick, button, pressed, data)
--   joystick axes:                  fn(joystick, axis, value, data)

local map = {}
eapi.idToObjectMap = map

local lastId = 0

-- A new id for a value; nil gets the id 0, which stands for "none".
local function newId(value)
    if value == nil then
        return 0
    end
    lastId = lastId + 1
    map[lastId] = value
    return lastId
end

local function dropId(id)
    if id and id ~= 0 then
        map[id] = nil
    end
end

-- Errors name the game script's line: `level` counts the calls from here up
-- to it (2: the caller of the function that calls this one).
local function checkFunction(fn, what, level)
    if type(fn) ~= "function" then
        error(what .. ": a function was expected, got " .. type(fn), (level or 2) + 1)
    end
end

-- Runs an engine operation; an error it raised is raised again at the game
-- script's line, `level` counted as for checkFunction, after `undo` (if any)
-- has run. Called straight from pcall, the operation adds no position of its
-- own. Returns the operation's results.
local function engine(level, undo, op, ...)
    local results = {pcall(op, ...)}
    if not results[1] then
        if undo then
            undo()
        end
        error(results[2], level + 1)
    end
    return unpack(results, 2, table.maxn(results))
end

function eapi.__CallFunc(funcId, dataId, isTimer, ...)
    local fn = map[funcId]
    -- Step functions, handlers and bindings without data: the common call.
    if dataId == 0 and not isTimer and fn ~= nil then
        return fn(...)
    end
    local data = map[dataId]
    if isTimer then
        -- A fired timer is gone: its ids are ours to drop.
        dropId(funcId)
        dropId(dataId)
    end
    if fn == nil then
        if funcId == 0 then
            return -- bound to nothing
        end
        error("eapi.__CallFunc: no function is registered under id " .. tostring(funcId))
    end
    if dataId == 0 then
        return fn(...)
    end
    -- The data goes after the event's values; the engine passes one to four,
    -- which need no table.
    local n = select("#", ...)
    if n == 1 then
        local a = ...
        return fn(a, data)
    elseif n == 2 then
        local a, b = ...
        return fn(a, b, data)
    elseif n == 3 then
        local a, b, c = ...
        return fn(a, b, c, data)
    elseif n == 4 then
        local a, b, c, d = ...
        return fn(a, b, c, d, data)
    end
    local args = {...}
    args[n + 1] = data
    return fn(unpack(args, 1, n + 1))
end

-- Timers --------------------------------------------------------------------

-- Calls fn(owner, data) once, `when` seconds of the owner's clock from now.
-- Returns a handle for eapi.CancelTimer.
function eapi.AddTimer(owner, when, fn, data)
    checkFunction(fn, "eapi.AddTimer")
    local funcId, dataId = newId(fn), newId(data)
    -- Not a tail call: the error levels count this function.
    local handle = engine(2, function()
        dropId(funcId)
        dropId(dataId)
    end, eapi.__AddTimer, owner, when, funcId, dataId)
    return handle
end

-- Step functions ------------------------------------------------------------

-- Installs a step (or after-step) function through `set`, then drops the
-- ids of the one it replaced. A script function (`name` given) gets an id; a
-- built-in goes over as its handle. Errors name the line that called the
-- public wrapper.
local function replaceStep(name, get, set, obj, fn, data)
    if name and fn ~= nil then
        checkFunction(fn, name, 3)
    end
    local oldFunc, oldData = engine(3, nil, get, obj)
    local funcId = name and newId(fn) or fn
    local dataId = newId(data)
    engine(3, function()
        if name then
            dropId(funcId)
        end
        dropId(dataId)
    end, set, obj, funcId, dataId)
    if type(oldFunc) == "number" then
        dropId(oldFunc)
    end
    dropId(oldData)
end

-- Calls fn(obj, data) at every step of the object's world; nil removes it.
function eapi.SetStep(obj, fn, data)
    replaceStep("eapi.SetStep", eapi.__GetStep, eapi.__SetStep, obj, fn, data)
end

-- Calls fn(obj, data) after every step, once collisions are handled.
function eapi.SetAfterStep(obj, fn, data)
    replaceStep("eapi.SetAfterStep", eapi.__GetAfterStep, eapi.__SetAfterStep, obj, fn, data)
end

-- Sets a built-in step function (eapi.STEPFUNC_STD, eapi.STEPFUNC_ROT) with
-- its parameter table; for STEPFUNC_ROT {target speed, start speed or nil,
-- approach factor or nil}.
function eapi.SetStepC(obj, stepfunc, params)
    replaceStep(nil, eapi.__GetStep, eapi.__SetStepC, obj, stepfunc, params)
end

local function getStep(get, obj)
    local funcId, dataId = engine(3, nil, get, obj)
    if type(funcId) == "number" then
        return map[funcId], map[dataId]
    end
    return funcId, map[dataId]
end

-- The step function and its data (a built-in one comes back as its handle).
function eapi.GetStep(obj)
    local fn, data = getStep(eapi.__GetStep, obj)
    return fn, data
end

function eapi.GetAfterStep(obj)
    local fn, data = getStep(eapi.__GetAfterStep, obj)
    return fn, data
end

-- Collisions ----------------------------------------------------------------

-- Calls fn(shapeA, shapeB, resolve, new, data) for contacts of a shape of
-- groupA with one of groupB; fn nil removes the handler. The ids of a
-- replaced handler stay in the map: a contact that began under it calls it
-- once more when it ends.
function eapi.Collide(world, groupA, groupB, fn, update, priority, data)
    if fn ~= nil then
        checkFunction(fn, "eapi.Collide")
    end
    local funcId, dataId = newId(fn), newId(data)
    engine(2, function()
        dropId(funcId)
        dropId(dataId)
    end, eapi.__Collide, world, groupA, groupB, funcId, update, priority, dataId)
end

-- Input ---------------------------------------------------------------------

local bindings = {}

local function bind(name, binder, fn, data)
    if fn ~= nil then
        checkFunction(fn, name, 3)
    end
    local old = bindings[name]
    local funcId, dataId = newId(fn), newId(data)
    engine(3, function()
        dropId(funcId)
        dropId(dataId)
    end, binder, funcId, dataId)
    bindings[name] = {funcId, dataId}
    if old then
        dropId(old[1])
        dropId(old[2])
    end
end

-- fn(key, pressed, data) for every key press and release; nil binds nothing.
function eapi.BindKeyboard(fn, data)
    bind("eapi.BindKeyboard", eapi.__BindKeyboard, fn, data)
end

-- fn(joystick, button, pressed, data); hats come as buttons 1000 + 4 * hat + direction.
function eapi.BindJoystickButton(fn, data)
    bind("eapi.BindJoystickButton", eapi.__BindJoystickButton, fn, data)
end

-- fn(joystick, axis, value, data) with value in -1..1.
function eapi.BindJoystickAxis(fn, data)
    bind("eapi.BindJoystickAxis", eapi.__BindJoystickAxis, fn, data)
end

-- Scene reset ---------------------------------------------------------------

-- Destroys every world and clears the input bindings; no id survives it.
function eapi.Clear()
    eapi.__Clear()
    for id in pairs(map) do
        map[id] = nil
    end
    bindings = {}
end
