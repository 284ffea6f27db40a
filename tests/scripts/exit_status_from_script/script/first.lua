-- a script may end the program with any status
os.exit(3)
