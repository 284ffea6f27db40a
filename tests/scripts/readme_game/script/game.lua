-- A ship that the arrow keys move about the screen; Space plays a sound,
-- Escape quits.
-- A world stepped every 10 ms, its collision grid over this box in cells of 100.
local world = eapi.NewWorld("game", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 100)
eapi.NewCamera(world) -- the whole screen; (0, 0) in its middle, y up

local ship = eapi.NewBody(world, {0, 0})
eapi.NewTileCentered(ship, nil, {48, 32}, eapi.NewSpriteList("ship.png"))
eapi.SetVel(ship, {0, 0}) -- from now on the ship moves by its velocity

local speed = 200 -- world units (pixels here) a second
local keys = {Left = {-speed, 0}, Right = {speed, 0}, Up = {0, speed}, Down = {0, -speed}}
eapi.BindKeyboard(function(key, pressed)
    for name, vel in pairs(keys) do
        if key.keycode == eapi.GetKeyFromName(name) then
            eapi.SetVel(ship, pressed and vel or {0, 0})
        end
    end
    if pressed and key.keycode == eapi.GetKeyFromName("Space") then
        eapi.PlaySound(world, "hit.wav")
    elseif pressed and key.keycode == eapi.GetKeyFromName("Escape") then
        eapi.Quit()
    end
end)
