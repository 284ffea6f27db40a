-- Image files that crashed or hung the image library are refused with the
-- loading error, which the game catches and goes on.
dofile("testlib.lua")

local function le16(n) return string.char(n % 256, math.floor(n / 256) % 256) end
local function be32(n)
    return string.char(math.floor(n / 16777216) % 256, math.floor(n / 65536) % 256,
                       math.floor(n / 256) % 256, n % 256)
end
local function write(path, bytes)
    local f = assert(io.open(path, "wb"))
    f:write(bytes)
    f:close()
end

-- A 35-byte GIF whose image is 16384 pixels wide (its screen 1x1).
write("wide.gif", "GIF89a" .. le16(1) .. le16(1) .. "\128\0\0" .. "\0\0\0\255\255\255"
      .. "," .. le16(0) .. le16(0) .. le16(16384) .. le16(1) .. "\0" .. "\2\2\68\1\0;")
-- 26 bytes that end inside a comment extension.
write("cut.gif", "GIF89a" .. le16(1) .. le16(1) .. "\0\0\0" .. "!\254\16" .. string.rep("a", 10))
write("wide.xpm", '/* XPM */\nstatic char *x[] = {\n"20000 1 1 1",\n"a c #ffffff",\n"'
      .. string.rep("a", 20000) .. '"\n};\n')

-- PNG chunks need their CRC; Lua 5.1 has no bit operations, so xor by bits.
local function bxor(a, b)
    local r, bit = 0, 1
    for _ = 1, 32 do
        if a % 2 ~= b % 2 then r = r + bit end
        a, b, bit = math.floor(a / 2), math.floor(b / 2), bit * 2
    end
    return r
end
local function crc32(s)
    local c = 0xFFFFFFFF
    for i = 1, #s do
        c = bxor(c, s:byte(i))
        for _ = 1, 8 do
            if c % 2 == 1 then c = bxor(math.floor(c / 2), 0xEDB88320) else c = math.floor(c / 2) end
        end
    end
    return bxor(c, 0xFFFFFFFF)
end
local function chunk(kind, data) return be32(#data) .. kind .. data .. be32(crc32(kind .. data)) end
-- 16383x16383 pixels: 1 GiB of power-of-two storage, over the budget of
-- 512 MiB. The budget refuses it from its header, before any decoding, so
-- its pixel data is only a stub.
write("b.png", "\137PNG\r\n\26\n" .. chunk("IHDR", be32(16383) .. be32(16383) .. "\8\6\0\0\0")
      .. chunk("IDAT", "\120\1") .. chunk("IEND", ""))
writeBMP("good.bmp", 4, 2, function() return 255, 0, 0 end)

try("wide gif", function() eapi.NewSpriteList("wide.gif") end)
try("wide gif chopped", function() eapi.ChopImage("wide.gif", {16, 1}) end)
try("cut gif", function() eapi.NewSpriteList("cut.gif") end)
try("wide xpm", function() eapi.NewSpriteList({"wide.xpm", filter = true}) end)
try("over budget", function() eapi.NewSpriteList("b.png") end)
try("over budget chopped", function() eapi.ChopImage("b.png", {16, 16}) end)

local list = eapi.NewSpriteList("good.bmp")
local size = eapi.GetSize(list)
say("goes on", eapi.What(list), size.x, size.y)
eapi.Quit()
