-- Without audio every sound name accepts any arguments and does nothing.
local results = {
    eapi.PlaySound(false, "missing.ogg"), eapi.PlaySound(), eapi.FadeSound(1, 2, 3),
    eapi.SetVolume(), eapi.BindVolume("x"), eapi.PlayMusic(), eapi.FadeMusic(-1),
    eapi.SetMusicVolume(7), eapi.PauseMusic(1), eapi.ResumeMusic(),
}
io.stderr:write("entry script ran, results: ", #results, "\n")
os.exit(0)
