-- Frames of sprite lists on tiles: setting, animating, stopping and mirroring.
dofile("testlib.lua")
writeBMP("strip.bmp", 80, 16, function(x, y) return x * 3, y * 8, 128 end)

local world = eapi.NewWorld("frames", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 100)
eapi.NewCamera(world)
local four = eapi.ChopImage("strip.bmp", {16, 16}, 0, 4)
local five = eapi.ChopImage("strip.bmp", {16, 16})
local one = eapi.NewSpriteList("strip.bmp", {{0, 0}, {16, 16}})
local function tile(list) return eapi.NewTile(world, nil, nil, list) end

local plain = eapi.NewTile(world, nil, {4, 4})
say("plain frame", eapi.GetFrame(plain), eapi.AnimatingFrame(plain))
try("plain set", eapi.SetFrame, plain, 0)
try("plain stop", eapi.StopAnimation, plain)
try("plain animate", eapi.Animate, plain, eapi.ANIM_LOOP, 10)
try("plain pos", eapi.SetAnimPos, plain, 0.5)

-- Static frames and their limits.
local t = tile(four)
eapi.SetFrame(t, 3)
say("last frame", eapi.GetFrame(t))
try("frame 4 of 4", eapi.SetFrame, t, 4)
try("negative frame", eapi.SetFrame, t, -1)
try("frame count", eapi.SetFrame, t)
say("kept", eapi.GetFrame(t))

-- Loops forwards, backwards and already under way.
local forwards, backwards, underway = tile(four), tile(four), tile(four)
eapi.Animate(forwards, eapi.ANIM_LOOP, 10)
eapi.Animate(backwards, eapi.ANIM_LOOP, -10)
eapi.Animate(underway, 256 + eapi.ANIM_LOOP, 10, 0.1) -- the type is narrowed to 8 bits
say("loops start", eapi.GetFrame(forwards), eapi.GetFrame(backwards), eapi.GetFrame(underway),
    eapi.AnimatingFrame(forwards))
try("animate count", eapi.Animate, t, eapi.ANIM_LOOP)
try("animate fps", eapi.Animate, t, eapi.ANIM_LOOP, "fast")

-- From a given frame, clamped.
local clamped = tile(four)
eapi.SetFrame(clamped, 2)
eapi.AnimateFrame(clamped, eapi.ANIM_CLAMP, nil, nil, nil, 1)
say("clamp from 2", eapi.GetFrame(clamped), eapi.AnimatingFrame(clamped))
local down = tile(four)
eapi.AnimateFrame(down, eapi.ANIM_CLAMP, 3, 0, 2, 0.4)
say("counting down from 2", eapi.GetFrame(down))
try("end frame 4", eapi.AnimateFrame, t, eapi.ANIM_CLAMP, 0, 4, nil, 1)
try("end frame -1", eapi.AnimateFrame, t, eapi.ANIM_CLAMP, 0, -1, nil, 1)
try("start frame 4", eapi.AnimateFrame, t, eapi.ANIM_CLAMP, 4, 0, nil, 1)
try("five arguments", eapi.AnimateFrame, t, eapi.ANIM_CLAMP, 0, 3, nil)
say("after errors", eapi.GetFrame(t), eapi.AnimatingFrame(t))

-- Positions in the animation of five frames.
local p = tile(five)
local chosen = {}
for _, pos in ipairs({0.5, 0.99, 1, 2.5, -0.25}) do
    eapi.SetAnimPos(p, pos)
    chosen[#chosen + 1] = eapi.GetFrame(p)
end
say("anim pos", table.concat(chosen, " "))

-- Mirroring changes the list, and mirroring back gives the same one.
local m = tile(four)
eapi.SetFrame(m, 1)
say("flip ask", eapi.FlipX(m), eapi.FlipY(m))
say("flip x", eapi.FlipX(m, true), eapi.GetSpriteList(m) ~= four, eapi.GetFrame(m))
local mirrored = eapi.GetSpriteList(m)
say("flip x again", eapi.FlipX(m, true), eapi.GetSpriteList(m) == mirrored)
say("flip y", eapi.FlipY(m, true), eapi.GetSpriteList(m) ~= mirrored)
say("flip back", eapi.FlipY(m, false), eapi.FlipX(m, false), eapi.GetSpriteList(m) == four)
try("flip number", eapi.FlipX, m, 1)
try("flip count", eapi.FlipX)
local later = eapi.NewTile(world, nil, {16, 16})
say("flag only", eapi.FlipX(later, true))
eapi.SetSpriteList(later, four)
say("attached mirrored", eapi.GetSpriteList(later) == mirrored)

-- A single frame and no speed.
local single = tile(one)
eapi.Animate(single, eapi.ANIM_LOOP, 5)
say("single", eapi.GetFrame(single))
try("zero fps", eapi.Animate, single, eapi.ANIM_LOOP, 0)

-- Stopping keeps the shown frame and the other animations.
local stopped = tile(four)
eapi.Animate(stopped, eapi.ANIM_LOOP, 10)
eapi.AnimateColor(stopped, eapi.ANIM_LOOP, {r = 0}, 10)

eapi.AddTimer(world, 0.25, function()
    say("at 0.25", eapi.GetFrame(forwards), eapi.GetFrame(backwards), eapi.GetFrame(underway), eapi.GetFrame(clamped))
    eapi.StopAnimation(stopped)
    say("stopped", eapi.GetFrame(stopped), eapi.AnimatingFrame(stopped), eapi.AnimatingColor(stopped))
end)
eapi.AddTimer(world, 0.45, function()
    say("at 0.45", eapi.GetFrame(forwards), eapi.GetFrame(backwards), eapi.GetFrame(underway),
        eapi.GetFrame(clamped), eapi.GetFrame(down), eapi.GetFrame(stopped))
end)
eapi.AddTimer(world, 0.6, function()
    say("at 0.6", eapi.GetFrame(clamped), eapi.AnimatingFrame(clamped), eapi.GetFrame(down),
        eapi.AnimatingFrame(down))
    os.exit(0)
end)
