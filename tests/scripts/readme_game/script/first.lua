-- The README's minimal game, script/game.lua word for word (the test
-- readme.minimal_game_is_the_readmes keeps them the same), played by this
-- script as a player would: its keyboard handler gets Right held, Space and
-- Escape, and what they do is said on standard error.
dofile("testlib.lua")

local made = {}
for _, name in ipairs({"NewWorld", "NewBody", "BindKeyboard", "PlaySound", "Quit"}) do
    local real = eapi[name]
    eapi[name] = function(...)
        local result = real(...)
        made[name] = made[name] or {...}
        if name == "NewWorld" or name == "NewBody" then made[name] = result end
        if name == "PlaySound" then say("sound playing", result.channel >= 0) end
        return result
    end
end
local quit = eapi.Quit
eapi.Quit = function() say("the game quits") quit() end

dofile("script/game.lua")

local world, ship, handler = made.NewWorld, made.NewBody, made.BindKeyboard[1]
local function key(name, pressed)
    local code = eapi.GetKeyFromName(name)
    handler({keycode = code, scancode = code}, pressed)
end
key("Right", true)
eapi.AddTimer(world, 0.5, function()
    key("Right", false)
    local pos = eapi.GetPos(ship)
    say("moved right", pos.x > 90 and pos.x < 110, "up", pos.y)
    eapi.AddTimer(world, 0.5, function()
        say("stopped", eapi.GetPos(ship).x == pos.x)
        key("Space", true)
        key("Space", false)
        eapi.AddTimer(world, 0.2, function() key("Escape", true) end)
    end)
end)
