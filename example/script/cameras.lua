-- A small second camera in the upper right corner shows the scene from four
-- times as far, kept inside the world; it switches off and on every two
-- seconds. Each switch is noted with eapi.Log, which keeps the last five lines
-- in the engine's console ring: nothing shows them or writes them out (the
-- log on standard error is the engine's own).
return function(world)
    local map = eapi.NewCamera(world, nil, {1280, 960}, {l = 480, r = 640, b = 120, t = 0}, 1)
    eapi.SetBoundary(map, {l = -1000, r = 1000, b = -1000, t = 1000})
    local shown = true
    local function switch()
        shown = not shown
        if shown then
            eapi.Enable(map)
        else
            eapi.Disable(map)
        end
        eapi.Log(shown and "map on" or "map off")
        eapi.AddTimer(world, 2, switch)
    end
    eapi.AddTimer(world, 2, switch)
end
