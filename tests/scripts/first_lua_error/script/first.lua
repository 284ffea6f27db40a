-- the entry script raises an error on its second line
error("boom")
