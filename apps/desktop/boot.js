// Runs before the first paint: picks the theme stored in the settings record and marks the root element
// with it, so the splash and the first frame already have the right colours. Never throws.
(function () {
  var theme = "system";
  try {
    var raw = window.localStorage.getItem("fenu.settings.v1");
    if (raw) {
      var settings = JSON.parse(raw);
      if (settings && typeof settings === "object" && !Array.isArray(settings)) {
        var stored = settings.theme;
        if (stored === "light" || stored === "dark" || stored === "system") theme = stored;
      }
    }
  } catch (e) {
    theme = "system";
  }
  var mode = theme;
  if (mode === "system") {
    mode = "light";
    try {
      if (window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches) mode = "dark";
    } catch (e) {
      mode = "light";
    }
  }
  try {
    document.documentElement.setAttribute("data-boot", mode);
  } catch (e) {
    // nothing to do: the page falls back to the light colours
  }
})();
