// The boot script against a table of stored settings and browser conditions: it picks the theme before the
// first paint and never throws. Run by node's own test runner: node --test boot_test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

const frontend = process.env.FENU_FRONTEND_DIR ?? new URL("../../../apps/desktop/", import.meta.url).pathname;
const source = readFileSync(`${frontend}/boot.js`, "utf8");

// Runs boot.js in a fresh global with the given storage and colour-scheme behaviour; returns data-boot.
function boot({ stored, storage = "ok", dark = false, media = "ok" }) {
  const attributes = {};
  const window = {};
  if (storage === "getter-throws") {
    Object.defineProperty(window, "localStorage", { get() { throw new Error("SecurityError"); } });
  } else if (storage === "get-throws") {
    window.localStorage = { getItem() { throw new Error("denied"); } };
  } else if (storage === "ok") {
    window.localStorage = { getItem: (key) => (key === "fenu.settings.v1" ? stored ?? null : null) };
  }
  if (media === "ok") window.matchMedia = (query) => ({ matches: dark && query === "(prefers-color-scheme: dark)" });
  if (media === "throws") window.matchMedia = () => { throw new Error("no media"); };
  const document = { documentElement: { setAttribute: (name, value) => { attributes[name] = String(value); } } };
  const context = vm.createContext({ window, document, JSON });
  vm.runInContext(source, context);
  return attributes["data-boot"];
}

test("boot picks the stored theme, else the system's, and never throws", () => {
  const cases = [
    [{ stored: '{"theme":"dark"}' }, "dark"],
    [{ stored: '{"theme":"light"}', dark: true }, "light"],
    [{ stored: '{"theme":"system"}', dark: true }, "dark"],
    [{ stored: '{"theme":"system"}' }, "light"],
    [{ stored: '{"lang":"de","theme":"dark","sound":true}' }, "dark"],
    [{ stored: undefined }, "light"],
    [{ stored: undefined, dark: true }, "dark"],
    [{ stored: "" }, "light"],
    [{ stored: "{broken", dark: true }, "dark"],
    [{ stored: "null" }, "light"],
    [{ stored: '"dark"' }, "light"],
    [{ stored: '["dark"]' }, "light"],
    [{ stored: '{"theme":"DARK"}' }, "light"],
    [{ stored: '{"theme":1}' }, "light"],
    [{ stored: '{"theme":{"toString":"dark"}}' }, "light"],
    [{ storage: "getter-throws", dark: true }, "dark"],
    [{ storage: "get-throws" }, "light"],
    [{ storage: "missing" }, "light"],
    [{ stored: '{"theme":"system"}', media: "throws" }, "light"],
    [{ stored: '{"theme":"system"}', media: "missing" }, "light"],
    [{ stored: '{"theme":"dark"}', media: "throws" }, "dark"],
  ];
  for (const [conditions, expected] of cases) {
    assert.equal(boot(conditions), expected, JSON.stringify(conditions));
  }
});

test("boot does not throw when the root element cannot be marked", () => {
  const context = vm.createContext({ window: {}, document: {}, JSON });
  assert.doesNotThrow(() => vm.runInContext(source, context));
});
