-- stdout is a file, so these lines wait in its buffer until something flushes it.
print("printed before the stop")
io.write("written without its newline")
for i = 1, 5 do eapi.NewWorld("w" .. i, 10, {l = -100, r = 100, b = -100, t = 100}, 10) end
print("not reached")
