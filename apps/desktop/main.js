// The application root: mounts over the splash in the stored theme and shows the welcome view.
const SETTINGS_KEY = "fenu.settings.v1";
const THEMES = ["light", "dark", "system"];

function storedTheme() {
  try {
    const raw = window.localStorage.getItem(SETTINGS_KEY);
    if (!raw) return "system";
    const settings = JSON.parse(raw);
    if (settings && typeof settings === "object" && THEMES.includes(settings.theme)) return settings.theme;
  } catch {
    // a broken record means the defaults
  }
  return "system";
}

function systemMode() {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  } catch {
    return "light";
  }
}

function applyTheme(theme) {
  document.documentElement.dataset.theme = theme === "system" ? systemMode() : theme;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function welcomeView() {
  const view = element("section", "welcome");
  view.setAttribute("aria-labelledby", "welcome-title");
  view.append(element("div", "welcome-mark"));
  const title = element("h1", "welcome-title", "Fenu");
  title.id = "welcome-title";
  view.append(title, element("p", "welcome-text", "Welcome to Fenu"));
  return view;
}

function mount() {
  const theme = storedTheme();
  applyTheme(theme);
  if (theme === "system" && window.matchMedia) {
    try {
      window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => applyTheme("system"));
    } catch {
      // the theme stays as it was at start
    }
  }
  const root = element("div", "app-root");
  root.id = "root";
  root.append(welcomeView());
  document.body.append(root);
  document.getElementById("splash")?.remove();
}

mount();
