eapi.Quit()
