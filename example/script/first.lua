-- The example game's entry script.
print("tarnwick example: started")
