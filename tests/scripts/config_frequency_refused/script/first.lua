io.stderr:write("entry script ran\n")
os.exit(0)
