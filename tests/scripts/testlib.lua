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

-- Entries in eapi.idToObjectMap.
function mapEntries()
    local n = 0
    for _ in pairs(eapi.idToObjectMap) do n = n + 1 end
    return n
end
