-- Helpers for script tests: results go to standard error, where the test's
-- "expect" file looks for them.

function say(...)
    local parts = {}
    for i = 1, select("#", ...) do
        parts[i] = tostring((select(i, ...)))
    end
    io.stderr:write(table.concat(parts, " "), "\n")
end

-- Calls fn and says the error it raised (or "no error").
function try(label, fn, ...)
    local ok, err = pcall(fn, ...)
    if ok then
        say(label .. ": no error")
    else
        say(label .. ": " .. tostring(err))
    end
end

function check(cond, what)
    if not cond then
        say("FAILED: " .. what)
        os.exit(1)
    end
end

-- The `bytes` bytes of the whole number n, little-endian.
function le(n, bytes)
    local out = {}
    for i = 1, bytes do
        out[i] = string.char(n % 256)
        n = math.floor(n / 256)
    end
    return table.concat(out)
end

-- Writes a 24-bit BMP image; color(x, y) gives r, g, b (0 to 255) of the
-- pixel x, y counted from the top-left corner.
function writeBMP(path, w, h, color)
    local pad = (4 - (w * 3) % 4) % 4
    local size = (w * 3 + pad) * h
    local parts = {"BM", le(54 + size, 4), le(0, 4), le(54, 4),
                   le(40, 4), le(w, 4), le(h, 4), le(1, 2), le(24, 2), le(0, 4), le(size, 4),
                   le(2835, 4), le(2835, 4), le(0, 4), le(0, 4)}
    for y = h - 1, 0, -1 do -- bottom row first
        for x = 0, w - 1 do
            local r, g, b = color(x, y)
            parts[#parts + 1] = string.char(b, g, r)
        end
        parts[#parts + 1] = string.rep("\0", pad)
    end
    local f = assert(io.open(path, "wb"))
    f:write(table.concat(parts))
    f:close()
end

-- Entries in eapi.idToObjectMap.
function mapEntries()
    local n = 0
    for _ in pairs(eapi.idToObjectMap) do n = n + 1 end
    return n
end
