io.stderr:write("first ran\n")
os.exit(0)
