-- A WAV whose header states 1 Hz: refused before the mixer converts it.
local function le(n, bytes)
    local s = ""
    for _ = 1, bytes do
        s = s .. string.char(n % 256)
        n = math.floor(n / 256)
    end
    return s
end
local data = string.rep("\0", 64)
local f = assert(io.open("boom.wav", "wb"))
f:write("RIFF", le(36 + #data, 4), "WAVEfmt ", le(16, 4), le(1, 2), le(1, 2), le(1, 4),
        le(2, 4), le(2, 2), le(16, 2), "data", le(#data, 4), data)
f:close()
io.stderr:write("written\n")
eapi.PlaySound(false, "boom.wav")
io.stderr:write("played\n")
