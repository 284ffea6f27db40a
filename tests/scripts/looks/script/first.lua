dofile("testlib.lua")

local world = eapi.NewWorld("looks", 10, {l = -1000, r = 1000, b = -1000, t = 1000}, 100)
local cam = eapi.NewCamera(world)
local body = eapi.NewBody(world, {0, 0})
local function vec(v) return v.x .. " " .. v.y end
local function rgba(c) return string.format("%.4f %.4f %.4f %.4f", c.r, c.g, c.b, c.a) end

-- Sizes of cameras and tiles.
say("camera size", vec(eapi.GetSize(cam)), vec(eapi.GetSize(eapi.NewCamera(world, nil, {101, 75}))))
local t = eapi.NewTile(body, nil, {16, 24})
say("tile size", vec(eapi.GetSize(t)))
eapi.SetSize(t, {2.5, 3})
say("set size", vec(eapi.GetSize(t)))
try("size of body", eapi.GetSize, body)
try("size zero", eapi.SetSize, t, {0, 5})
try("size mixed", eapi.SetSize, t, {-4, 5})
try("size automatic without frames", eapi.SetSize, t, {-4, -5})
try("size of camera", eapi.SetSize, cam, {4, 5})
try("size count", eapi.SetSize, t)
try("size end", eapi.AnimateSize, t, eapi.ANIM_CLAMP, {10, -1}, 1)
try("size end zero", eapi.AnimateSize, t, eapi.ANIM_CLAMP, {0, 10}, 1)
say("size kept", vec(eapi.GetSize(t)))
try("animate size count", eapi.AnimateSize, t, eapi.ANIM_CLAMP, {10, 10})

-- Sizes from sprite lists: the largest frame on each axis.
writeBMP("sheet.bmp", 64, 64, function(x, y) return x, y, 0 end)
local mixed = eapi.NewSpriteList("sheet.bmp", {{0, 0}, {16, 40}}, {{16, 0}, {32, 8}})
say("list size", vec(eapi.GetSize(mixed)))
local tall = eapi.NewSpriteList("sheet.bmp", {{0, 0}, {8, 8}}, {{0, 0}, {32, 48}})
local auto = eapi.NewTile(body, nil, nil, tall)
say("automatic size", vec(eapi.GetSize(auto)))
eapi.SetSize(auto, {5, 6})
say("explicit size", vec(eapi.GetSize(auto)))
eapi.SetSize(auto, {-1, -1})
say("automatic again", vec(eapi.GetSize(auto)))
local auto2 = eapi.NewTile(body, nil, nil, tall)
-- The widest frame's width and the tallest one's height: no frame's own size.
local three = eapi.NewSpriteList("sheet.bmp", {{0, 0}, {32, 32}}, {{0, 0}, {64, 16}}, {{0, 0}, {10, 50}})
say("size of three frames", vec(eapi.GetSize(eapi.NewTile(body, nil, nil, three))))
eapi.AnimateSize(auto2, eapi.ANIM_CLAMP, {64, 64}, 0.5)

-- Colours: components are packed into bytes.
eapi.SetColor(t, {r = 0.5})
say("half red", rgba(eapi.GetColor(t)), eapi.GetColor(t).r == 127 / 255)
say("animating static", eapi.AnimatingColor(t))
eapi.SetColor(t, {})
say("white", rgba(eapi.GetColor(t)))
try("color of camera", eapi.GetColor, cam)
try("animating camera", eapi.AnimatingColor, cam)
try("color of body", eapi.SetColor, body, {r = 1})
try("color table", eapi.SetColor, t, 5)
eapi.SetColor(cam, {r = 0, g = 0, b = 1})
eapi.SetColor(cam, {r = 0, g = 0, b = 0, a = 0})

-- Depth.
say("depth", eapi.GetDepth(t), eapi.GetDepth(eapi.NewTile(body, nil, {1, 1}, nil, -2.5)))
eapi.SetDepth(t, 7.25)
say("set depth", eapi.GetDepth(t))
try("depth number", eapi.SetDepth, t, "deep")
try("depth of camera", eapi.GetDepth, cam)

-- Angles.
eapi.SetAngle(t, math.pi / 2)
eapi.SetAngle(t, 0, {8, 8})
try("angle count", eapi.SetAngle, t)
try("angle pivot", eapi.AnimateAngle, t, eapi.ANIM_LOOP, nil, 1, 1)
try("angle of camera", eapi.SetAngle, cam, 1)

-- Blend modes by name.
for _, name in ipairs({"default", "source", "multiply", "mask", "destination", "add", "alpha"}) do
    try("blend " .. name, eapi.Blend, t, name)
end
try("blend case", eapi.Blend, t, "Add")
try("blend number", eapi.Blend, t, 5)
try("blend default default", eapi.Blend, true, "default")
try("blend false add", eapi.Blend, false, "add")
try("blend count", eapi.Blend, t)
try("blend of camera", eapi.Blend, cam, "add")

-- Animations, read at their middle and after their end.
local fading = eapi.NewTile(body, nil, {10, 10})
eapi.AnimateColor(fading, eapi.ANIM_CLAMP, {r = 0, g = 0, b = 0, a = 0}, 0.5)
eapi.AnimateColor(cam, eapi.ANIM_CLAMP, {r = 0, g = 0, b = 0}, 2)
local growing = eapi.NewTile(body, nil, {10, 20})
eapi.AnimateSize(growing, eapi.ANIM_CLAMP, {30, 40}, 0.5)
local bouncing = eapi.NewTile(body, nil, {10, 10})
eapi.AnimateSize(bouncing, eapi.ANIM_REVERSE_CLAMP, {20, 20}, 0.25)
local whitening = eapi.NewTile(body, nil, {10, 10})
eapi.SetColor(whitening, {r = 0})
eapi.AnimateColor(whitening, eapi.ANIM_CLAMP, {r = 1}, 0.25, -0.125)
say("animating", eapi.AnimatingColor(fading), eapi.AnimatingColor(whitening))
-- No camera looks at this world, so nothing reads the colour but the script.
local unseen = eapi.NewTile(eapi.NewWorld("unseen", 10, {l = -10, r = 10, b = -10, t = 10}, 10), nil, {1, 1})
eapi.AnimateColor(unseen, eapi.ANIM_CLAMP, {g = 0}, 0.125)

eapi.AddTimer(world, 0.25, function()
    say("middle", rgba(eapi.GetColor(fading)), vec(eapi.GetSize(growing)), vec(eapi.GetSize(bouncing)),
        vec(eapi.GetSize(auto2)))
end)
eapi.AddTimer(world, 0.6, function()
    -- Drawn tiles are finished by the renderer; the unseen one waits for a read.
    say("end", eapi.AnimatingColor(fading), eapi.AnimatingColor(whitening), eapi.AnimatingColor(unseen))
    say("unseen", rgba(eapi.GetColor(unseen)), eapi.AnimatingColor(unseen))
    say("end values", rgba(eapi.GetColor(fading)), rgba(eapi.GetColor(whitening)),
        vec(eapi.GetSize(growing)), vec(eapi.GetSize(bouncing)), vec(eapi.GetSize(auto2)))
    say("after reading", eapi.AnimatingColor(fading), eapi.AnimatingColor(whitening))
    eapi.Destroy(t)
    try("size of destroyed", eapi.GetSize, t)
    try("animate destroyed", eapi.AnimateSize, t, eapi.ANIM_CLAMP, {1, 1}, 1)
    os.exit(0)
end)
