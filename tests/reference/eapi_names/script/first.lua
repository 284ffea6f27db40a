-- Lists every key of the eapi table as a game sees it, after eapi.lua has run,
-- one "eapi name:" line each, for tests/check_reference.sh.
local names = {}
for name in pairs(eapi) do
    names[#names + 1] = tostring(name)
end
table.sort(names)
for _, name in ipairs(names) do
    io.stderr:write("eapi name: ", name, "\n")
end
io.stderr:write("eapi names: ", #names, "\n")
eapi.Quit()
