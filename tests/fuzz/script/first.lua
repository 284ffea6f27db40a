-- A fuzzer of the whole eapi table: seeded random calls of every function it
-- finds in eapi, with live, destroyed and wrong-kind handles and with values
-- of every kind, from this script, from timers, step functions and collision
-- handlers while worlds step. Lua errors are expected and counted; anything
-- else (a sanitizer report, a signal, a hang, an unexpected exit) is a fault,
-- which tools/fuzz.sh tells apart.
--
-- Parameters: script/fuzz-params.lua (written by tools/fuzz.sh into a kept
-- reproducer) or the environment: TARNWICK_FUZZ_SEED, TARNWICK_FUZZ_CALLS,
-- TARNWICK_FUZZ_TRACE=1 (log every call before it is made).

local params = {}
local chunk = loadfile("script/fuzz-params.lua")
if chunk then
    params = chunk() or {}
end
local seed = params.seed or tonumber(os.getenv("TARNWICK_FUZZ_SEED") or "") or 1
local budget = params.calls or tonumber(os.getenv("TARNWICK_FUZZ_CALLS") or "") or 20000
local tracing = params.trace or os.getenv("TARNWICK_FUZZ_TRACE") == "1"

local function log(...)
    local parts = {}
    for i = 1, select("#", ...) do
        parts[i] = tostring((select(i, ...)))
    end
    io.stderr:write("fuzz: ", table.concat(parts, " "), "\n")
end

-- Own generator (the engine reseeds the C library's): 32-bit LCG, top bits.
local state = seed % 4294967296
local function rnd()
    state = (state * 1664525 + 1013904223) % 4294967296
    return state / 4294967296
end
for _ = 1, 8 do rnd() end
local function int(a, b) return a + math.floor(rnd() * (b - a + 1)) end
local function chance(p) return rnd() < p end
local function pick(t) return t[int(1, #t)] end

-- The functions under test, found by walking the table once eapi.lua has run.
-- Quit ends the run: it is called with arguments only, which it refuses.
local names = {}
for name, value in pairs(eapi) do
    if type(value) == "function" then
        names[#names + 1] = name
    end
end
table.sort(names)
local api = {}
for _, name in ipairs(names) do
    api[name] = eapi[name]
end

-- Unknown ids resolve to a harmless callback, so that a random id handed to
-- a raw __ function calls back into the fuzzer instead of failing the frame.
local callback -- defined below

-- --- pools of values ---------------------------------------------------------

local handles = {}    -- every handle seen, as a list; stale ones stay
local seen = {}       -- handle -> true
local tables = {}     -- tables returned by the engine (timer and sound handles, vectors)
local driver          -- the world and body that keep the fuzzer running

local max_handles = 2000

local function add_handle(h)
    if seen[h] or (driver and (h == driver.world or h == driver.body)) then
        return
    end
    seen[h] = true
    if #handles < max_handles then
        handles[#handles + 1] = h
    else
        local k = int(1, max_handles)
        seen[handles[k]] = nil
        handles[k] = h
    end
end

local function add_table(t)
    if #tables < 200 then
        tables[#tables + 1] = t
    else
        tables[int(1, #tables)] = t
    end
    -- The record inside a timer handle is a handle of another kind.
    if type(t[1]) == "userdata" then
        add_handle(t[1])
    end
end

local function kind_of(h)
    local ok, name = pcall(api.What, h)
    return ok and name or "?"
end

local edge_numbers = {
    0, -0, 1, -1, 0.5, -0.5, 2.5, -2.5, 3.9, -3.9, 7, 10, 100, 255, 256, 1000, -1000,
    65535, 65536, 2^24, 2^24 + 1, 2^31 - 1, 2^31, -2^31, -2^31 - 1, 2^32, 2^32 + 5,
    2^53, 2^63, -2^63, 2^64, 3e9, -3e9, 2147483600, -2147483600, 2147483520, 1e39, -1e39,
    3.4e38, -3.4e38, 1e300, -1e300, math.huge, -math.huge, 0 / 0, 1e-45, 1e-300,
}

-- How often a number is one of the edge values: a huge position ends a run
-- at the grid's documented stop, so most seeds stay mild and some go wild.
local edge_rate = 0.03 + 0.3 * rnd() ^ 2

local function number()
    if rnd() < edge_rate then
        return pick(edge_numbers)
    end
    local r = rnd()
    if r < 0.6 then
        return int(-100, 600)
    elseif r < 0.85 then
        return (rnd() - 0.5) * 2000
    end
    return rnd()
end

-- A sound or music file that cannot be loaded ends the program (a documented
-- stop), so every short string names a file: a copy of the game's sound.
local strings = {
    "", "a", "b", "P", "Q", "w", "group", "fuzz", "7", "-3", "1e10", "nan", "0x10",
    string.rep("g", 29), string.rep("g", 30), string.rep("x", 128), string.rep("y", 5000),
    "%s%s%s%n%d", "a\0b", "sound.ogg", "left", "space", "Return",
}
do
    local source = io.open("sound.ogg", "rb")
    local bytes = source and source:read("*a")
    if source then source:close() end
    for _, name in ipairs(strings) do
        local file = name:match("^[^%z]+")
        if bytes and file and #file < 100 and file ~= "sound.ogg" then
            local copy = io.open(file, "wb")
            if copy then
                copy:write(bytes)
                copy:close()
            end
        end
    end
end

local function str()
    return pick(strings)
end

local any -- any value

local function handle()
    local r = rnd()
    if #handles == 0 or r < 0.02 then
        return nil
    end
    -- Recent handles are more often alive.
    if r < 0.6 then
        return handles[int(math.max(1, #handles - 30), #handles)]
    end
    return pick(handles)
end

local function component()
    if chance(0.9) then
        return number()
    end
    return any(1)
end

local function vector()
    if chance(0.5) then
        return {component(), component()}
    end
    local v = {x = component(), y = component()}
    if chance(0.1) then v.x = nil end
    if chance(0.1) then v[1] = component() end
    return v
end

local function box()
    local t
    if chance(0.7) then
        local l, b = int(-300, 300), int(-300, 300)
        t = {l = l, r = l + int(-2, 200), b = b, t = b + int(-2, 200)}
    else
        t = {l = component(), r = component(), b = component(), t = component()}
    end
    if chance(0.1) then t[pick({"l", "r", "b", "t"})] = nil end
    if chance(0.1) then t[pick({"l", "r", "b", "t"})] = any(1) end
    if chance(0.1) then t.extra = any(1) end
    return t
end

local function color()
    local t = {}
    for _, k in ipairs({"r", "g", "b", "a"}) do
        if chance(0.8) then t[k] = chance(0.8) and rnd() or component() end
    end
    return t
end

local function some_table(level)
    local r = rnd()
    if r < 0.25 and #tables > 0 then
        return pick(tables)
    elseif r < 0.35 then
        return {handle(), int(0, 20)} -- timer-handle shaped
    elseif r < 0.45 then
        return {soundID = component(), channel = component()}
    elseif r < 0.55 then
        return {str(), filter = chance(0.5), intensity = any(level + 1)}
    elseif r < 0.65 then
        local frames = {}
        for i = 1, int(0, 4) do frames[i] = box() end
        return frames
    elseif r < 0.72 then
        return {}
    elseif r < 0.8 then
        return {chance(0.5), chance(0.5)}
    end
    local t = {}
    for _ = 1, int(0, 4) do
        t[any(level + 1) or 1] = any(level + 1)
    end
    return t
end

local kinds = {"handle", "nil", "boolean", "number", "string", "vector", "box", "color",
               "table", "function", "ivector"}

local generate = {
    handle = handle,
    ["nil"] = function() return nil end,
    boolean = function() return chance(0.5) end,
    number = number,
    unumber = function() return chance(0.8) and int(0, 200) or number() end,
    string = str,
    vector = vector,
    ivector = function()
        if chance(0.7) then return {int(-500, 500), int(-500, 500)} end
        return vector()
    end,
    box = box,
    color = color,
    table = function() return some_table(1) end,
    timer = function() return #tables > 0 and pick(tables) or some_table(1) end,
    ["function"] = function() return callback end,
}

any = function(level)
    level = level or 0
    local kind = pick(kinds)
    if level > 2 and (kind == "table" or kind == "vector" or kind == "box" or kind == "color") then
        kind = "number"
    end
    if kind == "table" then
        return some_table(level)
    elseif kind == "function" then
        return chance(0.8) and callback or function() return true end
    elseif kind == "string" and chance(0.05) then
        return io.stderr -- a full userdata
    end
    return generate[kind]()
end

-- --- what each function takes, learned from its error messages ---------------

local sigs = {}

local function sig_of(name)
    local s = sigs[name]
    if not s then
        s = {min = 0, max = 6, kinds = {}, hints = {}, good = {}}
        sigs[name] = s
    end
    return s
end

local wanted = {
    string = "string", userdata = "handle", number = "number", boolean = "boolean",
    unsigned = "unumber", vector = "vector", color = "color",
}

local function learn(s, err, args, n)
    if type(err) ~= "string" then
        return
    end
    local a, b = err:match("Received %d+ arguments, expected (%d+)%.")
    if a then
        s.min, s.max = tonumber(a), tonumber(a)
        return
    end
    a, b = err:match("excpected at least (%d+) and at most (%d+)")
    if a then
        s.min, s.max = tonumber(a), math.min(tonumber(b), 8)
        return
    end
    local i, what = err:match("Argument (%d+): expected (%a+)")
    if i and wanted[what] then
        s.kinds[tonumber(i)] = wanted[what]
        return
    end
    i = err:match("Argument (%d+): doesn't look like a vector") or err:match("Argument (%d+): Invalid floating")
    if i then
        s.kinds[tonumber(i)] = "vector"
        return
    end
    i = err:match("Argument (%d+): invalid %a+ value") or err:match("Argument (%d+): invalid floating point color")
    if i then
        s.kinds[tonumber(i)] = "color"
        return
    end
    local hint
    if err:find("bounding box", 1, true) or err:find("texture fragment", 1, true) or err:find("Invalid value: {l=", 1, true) then
        hint = "box"
    elseif err:find("Integer vector", 1, true) or err:find("Doesn't look like a vector", 1, true) then
        hint = "ivector"
    elseif err:find("a function was expected", 1, true) then
        hint = "function"
    elseif err:find("Timer handle", 1, true) then
        hint = "timer"
    elseif err:find("object type", 1, true) or err:find(" object; looks", 1, true) then
        hint = "handle"
    end
    if hint then
        s.hints[hint] = true
        -- Guess the first argument not yet known to be of another kind.
        for k = 1, math.max(n, s.min) do
            if not s.kinds[k] then
                if chance(0.3) then s.kinds[k] = hint end
                break
            end
        end
    end
end

-- A value of any kind for an argument known to be of `kind`. A number where
-- a string is read would name a file that does not exist: loading a sound or
-- music file that way is a documented stop, so strings stay strings.
local function other(kind)
    local v = any()
    while kind == "string" and type(v) == "number" do
        v = any()
    end
    return v
end

local function make_args_raw(name, s)
    local args, n = {}, 0
    if #s.good > 0 and chance(0.4) then
        -- Mutate one argument of a call that succeeded.
        local g = pick(s.good)
        n = g.n
        for k = 1, n do args[k] = g[k] end
        if n > 0 then
            local k = int(1, n)
            local kind = s.kinds[k]
            args[k] = (kind and chance(0.7)) and generate[kind]() or other(kind)
        end
        return args, n
    end
    if chance(0.08) then
        n = int(0, 8) -- anything at all
        for k = 1, n do args[k] = other(s.kinds[k]) end
        return args, n
    end
    n = int(s.min, s.max)
    local hintlist = {}
    for h in pairs(s.hints) do hintlist[#hintlist + 1] = h end
    for k = 1, n do
        local kind = s.kinds[k]
        if kind and chance(0.9) then
            args[k] = generate[kind]()
        elseif #hintlist > 0 and chance(0.4) then
            args[k] = generate[pick(hintlist)]()
        else
            args[k] = other(kind)
        end
    end
    return args, n
end

-- An animation type outside 1..7 ends the program when the animation is
-- evaluated (a documented stop); mostly give valid ones so runs go deeper.
local function make_args(name, s)
    local args, n = make_args_raw(name, s)
    if name:match("^Animate") and type(args[2]) == "number" and chance(0.97) then
        args[2] = int(1, 7)
    end
    return args, n
end

-- --- calling -------------------------------------------------------------------

local calls, errors, successes = 0, 0, 0
local depth = 0

local function describe(v)
    local t = type(v)
    if t == "userdata" then
        return kind_of(v) .. "@" .. tostring(v):gsub("userdata: ", "")
    elseif t == "table" then
        local parts = {}
        for k, x in pairs(v) do
            if #parts > 6 then break end
            parts[#parts + 1] = tostring(k) .. "=" .. (type(x) == "table" and "{..}" or type(x) == "userdata" and describe(x) or tostring(x))
        end
        return "{" .. table.concat(parts, ", ") .. "}"
    elseif t == "string" then
        return string.format("%q", #v > 40 and (v:sub(1, 20) .. "..(" .. #v .. ")") or v)
    end
    return tostring(v)
end

local function finish()
    log("done calls", calls, "errors", errors, "successes", successes)
    api.Quit()
end

local ensure_driver

-- Runs fn; an error of the fuzzer's own is logged, not left to stop the
-- frame, and a spent budget ends the run.
local function guarded(fn)
    local ok, err = pcall(fn)
    if not ok then
        log("internal error", err)
    end
    if calls >= budget then
        finish()
    end
end

local function random_call(where)
    if calls >= budget then
        return
    end
    local name = pick(names)
    -- Clearing ends every world: now and then, not at every 60th call.
    while name:find("Clear$") and not chance(0.1) do
        name = pick(names)
    end
    local s = sig_of(name)
    local args, n = make_args(name, s)
    if name == "Quit" and n == 0 then
        n, args[1] = 1, true
    end
    calls = calls + 1
    if tracing then
        local parts = {}
        for k = 1, n do parts[k] = describe(args[k]) end
        log("call", calls, where, name .. "(" .. table.concat(parts, ", ") .. ")")
    end
    if calls % 250 == 0 then
        log("calls", calls)
    end
    local results = {pcall(api[name], unpack(args, 1, n))}
    if results[1] then
        successes = successes + 1
        if #s.good < 8 then
            local g = {n = n}
            for k = 1, n do g[k] = args[k] end
            s.good[#s.good + 1] = g
        else
            local g = s.good[int(1, 8)]
            g.n = n
            for k = 1, 9 do g[k] = args[k] end
        end
        for k = 2, #results do
            local v = results[k]
            if type(v) == "userdata" then
                add_handle(v)
            elseif type(v) == "table" then
                add_table(v)
            end
        end
    else
        errors = errors + 1
        learn(s, results[2], args, n)
    end
    ensure_driver()
end

callback = function(...)
    if depth > 2 then
        return false
    end
    depth = depth + 1
    guarded(function()
        for _ = 1, int(0, 3) do random_call("callback") end
    end)
    depth = depth - 1
    return chance(0.3)
end

setmetatable(eapi.idToObjectMap, {__index = function() return callback end})

-- --- worlds to play in --------------------------------------------------------

local function try(fn, ...)
    if not fn then
        return nil
    end
    local ok, result = pcall(fn, ...)
    if ok then
        if type(result) == "userdata" then add_handle(result) end
        if type(result) == "table" then add_table(result) end
        return result
    end
    return nil
end

local max = 2^31 - 1
local areas = {
    {{l = -20000, r = 20000, b = -20000, t = 20000}, 64},
    {{l = -max - 1, r = max, b = -max - 1, t = max}, 2^22},
    {{l = -max - 1, r = max, b = -max - 1, t = max}, 2^23},
    {{l = -2000, r = 2000, b = -2000, t = 2000}, 16},
}

local worlds_made = 0

local function populate()
    worlds_made = worlds_made + 1
    local area = pick(areas)
    local w = try(api.NewWorld, "fz" .. worlds_made, int(1, 40), area[1], area[2])
    if not w then
        return
    end
    local groups = {"a", "b", "c"}
    for _ = 1, int(1, 3) do
        try(api.Collide, w, pick(groups), pick(groups), callback, chance(0.5), int(-3, 3))
    end
    for _ = 1, int(2, 6) do
        local b = try(api.NewBody, chance(0.7) and w or (handle() or w), {int(-300, 300), int(-300, 300)})
        if b then
            for _ = 1, int(0, 3) do
                local x, y = int(-50, 50), int(-50, 50)
                try(api.NewShape, b, nil, {l = x, r = x + int(1, 60), b = y, t = y + int(1, 60)}, pick(groups))
            end
            try(api.NewTile, b, nil, {int(1, 40), int(1, 40)})
            try(api.AddTimer, b, rnd() * 0.2, callback)
            try(api.SetStep, b, callback)
            if chance(0.3) then
                try(api.AnimatePos, b, api.ANIM_LOOP, {int(-200, 200), int(-200, 200)}, rnd() + 0.1)
            end
        end
    end
    try(api.NewCamera, w, nil, nil, nil, int(-2, 2))
end

local tick

local function new_driver()
    -- Records are reused, so stale handles of the pools may come to name the
    -- driver: its grid spans everything, so no shape stops the run there.
    local w = api.NewWorld("fuzz driver", 16, {l = -max - 1, r = max, b = -max - 1, t = max}, 2^24)
    local b = api.NewBody(w, {0, 0})
    driver = {world = w, body = b}
    api.AddTimer(b, 0, tick)
end

-- After every call: a destroyed, cleared or paused driver is replaced or
-- resumed, so the run goes on until its budget is spent.
ensure_driver = function()
    if pcall(api.GetTime, driver.body) then
        pcall(api.Resume, driver.world)
        pcall(api.Resume, driver.body)
        return
    end
    new_driver()
    populate()
end

local live_counts_at = 0

-- Keeps the pools from running out: too many live worlds or bodies and the
-- fuzzer destroys or clears (an exhausted pool is a documented stop).
local function relieve()
    if calls - live_counts_at < 200 then
        return
    end
    live_counts_at = calls
    local count = {}
    for _, h in ipairs(handles) do
        local k = kind_of(h)
        count[k] = (count[k] or 0) + 1
    end
    if (count.World or 0) >= 5 then
        for _, h in ipairs(handles) do
            if kind_of(h) == "World" and chance(0.5) then pcall(api.Destroy, h) end
        end
    end
    if (count.Body or 0) > 1500 or (count.Tile or 0) > 1500 or (count.Shape or 0) > 1000
        or (count.Camera or 0) > 20 then
        pcall(api.Clear)
    end
    ensure_driver() -- a stale handle destroyed above may have named it
end

tick = function(owner)
    if owner ~= driver.body then
        return -- a timer of a driver that was replaced
    end
    guarded(function()
        for _ = 1, 25 do
            random_call("timer")
            relieve()
        end
        if chance(0.05) then populate() end
    end)
    if owner == driver.body then
        pcall(api.AddTimer, driver.body, 0, tick)
    end
    ensure_driver() -- a new driver sets its own timer
end

-- Learns each function's arguments with calls that cannot load anything: nil
-- in every place, then in turn a plain value of the kind its error asks for.
local plain = {
    number = 1, unumber = 1, string = "sound.ogg", boolean = true,
    vector = {1, 1}, ivector = {1, 1}, box = {l = 0, r = 10, b = 0, t = 10},
    color = {r = 1}, ["function"] = function() return callback end,
}

local function live_of(kind)
    for k = #handles, 1, -1 do
        if kind_of(handles[k]) == kind then return handles[k] end
    end
end

local function probe(name)
    local s = sig_of(name)
    local args = {}
    for _ = 1, 12 do
        local n = math.max(s.min, #args)
        calls = calls + 1
        local ok, err = pcall(api[name], unpack(args, 1, n))
        if ok or type(err) ~= "string" then
            return
        end
        local before = {}
        for k, v in pairs(s.kinds) do before[k] = v end
        learn(s, err, args, n)
        local k, what = err:match("Argument (%d+): expected (%a+)")
        k = tonumber(k)
        local kind = k and s.kinds[k]
        local wants = err:match("Invalid (%a+) object") or err:match("Invalid (World) object")
        if not kind then
            -- No index in the text: the first place not filled yet.
            k = 1
            while args[k] ~= nil do k = k + 1 end
            if wants or err:find("object type", 1, true) then
                kind = "handle"
            elseif err:find("bounding box", 1, true) or err:find("texture fragment", 1, true) then
                kind = "box"
            elseif err:find("Integer vector", 1, true) or err:find("Doesn't look like a vector", 1, true) then
                kind = "ivector"
            elseif err:find("a function was expected", 1, true) then
                kind = "function"
            end
            if not kind or k > s.max then
                return
            end
            s.kinds[k] = kind
        end
        if kind == "handle" then
            local h = live_of(wants or pick({"Body", "World", "Tile", "Shape", "Camera"}))
            if not h or args[k] == h then return end
            args[k] = h
        elseif kind == "function" then
            args[k] = callback
        elseif plain[kind] ~= nil and args[k] == nil then
            args[k] = plain[kind]
        else
            return
        end
    end
end

log("seed", seed, "calls", budget, "functions", #names, "edge rate", edge_rate)
new_driver()
guarded(function()
    populate()
    populate()
    for _, name in ipairs(names) do
        if not (name == "Quit" or name:find("Clear$") or name == "Destroy") then
            probe(name)
            ensure_driver()
        end
    end
    log("probed", calls)
    for _ = 1, 200 do
        random_call("first.lua")
        relieve()
    end
end)
