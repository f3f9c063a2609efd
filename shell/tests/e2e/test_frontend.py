"""The embedded front end as the web view gets it from the shell.

1. The real program paints the welcome view with its styles: the design tokens' background at the edges, the
   white card and the accent mark in the middle. The screenshot is kept in the build folder
   (e2e-screenshots/frontend.png).
2. In the test front end, under the policy the shell serves with the page: the page's own scripts run, the
   inline style and the inline script that carry the shell's nonce apply, while an inline script without the
   nonce, one added later, eval and the Function constructor are blocked.
"""
import os
import subprocess
import sys

import harness

SHOTS = os.path.join(harness.BINARY_DIR, "e2e-screenshots")
BACKGROUND = (0xF4, 0xF6, 0xFB)  # --color-bg of the light theme
SURFACE = (0xFF, 0xFF, 0xFF)  # --color-surface: the welcome card


def pixels(path):
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True)
    width, height = map(int, size.stdout.split())
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return width, height, raw


def near(a, b, tolerance=4):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def styled(path):
    """What the screenshot shows, and whether it is the welcome view with its styles applied."""
    width, height, raw = pixels(path)
    if width < 200 or height < 200:
        return False, f"window only {width}x{height}"

    def at(x, y):
        i = (y * width + x) * 3
        return tuple(raw[i:i + 3])

    edges = [at(5, 5), at(width - 6, 5), at(5, height - 6), at(width - 6, height - 6)]
    white = accent = 0
    for y in range(height // 4, height * 3 // 4, 2):
        for x in range(width // 4, width * 3 // 4, 2):
            r, g, b = at(x, y)
            if (r, g, b) == SURFACE:
                white += 1
            elif b > 180 and r < 150 and g < 190:
                accent += 1
    ok = all(near(e, BACKGROUND) for e in edges) and white > 2000 and accent > 300
    return ok, f"edges {edges}, white {white}, accent {accent}"


def check_real_program(s):
    app = s.start(harness.BINARY)
    # GTK also names its hidden leader window after the program; the one shown is the main window.
    wid = harness.poll(lambda: next((w for w in app.windows("Fenu") if s.is_viewable(w)), None), harness.PATIENCE,
                       interval=0.05, what="the main window to be shown")
    os.makedirs(SHOTS, exist_ok=True)
    shot = os.path.join(SHOTS, "frontend.png")
    last = [""]

    def painted():
        r = s.x("import", "-window", str(wid), shot, timeout=30)
        if r.returncode != 0:
            last[0] = r.stderr
            return False
        ok, last[0] = styled(shot)
        return ok

    try:
        harness.poll(painted, harness.PATIENCE, interval=0.3, what="the styled welcome view")
    except harness.HarnessError as e:
        raise AssertionError(f"{e}: {last[0]} (screenshot {shot}); output:\n" + "\n".join(app.output()[-30:]))
    print(f"styled welcome view: {last[0]}; screenshot {shot}")
    app.stop()


def check_policy(s):
    app = s.start(harness.TEST_BINARY, ["--hidden"])
    app.wait_ready()
    page = app.eval("""
        const violations = [];
        // The blocked late script is reported to the page after the fact: wait for that report.
        const reported = new Promise(resolve => document.addEventListener('securitypolicyviolation', e => {
          const directive = e.effectiveDirective || e.violatedDirective;
          violations.push(directive);
          if (directive.startsWith('script-src')) resolve();
        }));
        const late = document.createElement('script');
        late.textContent = 'window.__lateInlineRan = true';
        document.head.append(late);
        const attempt = f => { try { f(); return 'ran'; } catch (e) { return e.name; } };
        const evalResult = attempt(() => eval('window.__evalRan = true'));
        const functionResult = attempt(() => new Function('window.__functionRan = true')());
        await reported;
        const style = document.querySelector('style');
        return {
          boot: document.documentElement.dataset.boot,
          ready: window.__ready === true,
          nonceScript: window.__nonceScriptRan === true,
          inline: window.__inlineRan === true,
          lateInline: window.__lateInlineRan === true,
          evalRan: window.__evalRan === true,
          functionRan: window.__functionRan === true,
          evalResult, functionResult,
          styleNonce: style ? style.nonce : null,
          splashPadding: getComputedStyle(document.getElementById('splash')).paddingTop,
          violations,
        };
    """)
    print("test front end:", page)
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    expect(page["boot"] == "ran" and page["ready"], "the page's own scripts (boot.js, main.js) run")
    expect(page["nonceScript"], "the inline script with the shell's nonce runs")
    expect(page["splashPadding"] == "24px", "the inline style with the shell's nonce applies")
    expect(page["styleNonce"] and page["styleNonce"].isdigit(), "the style element's nonce is the shell's number")
    expect(not page["inline"], "an inline script without the nonce is blocked")
    expect(not page["lateInline"], "an inline script added later is blocked")
    expect(not page["evalRan"] and page["evalResult"] == "EvalError", "eval is blocked")
    expect(not page["functionRan"] and page["functionResult"] == "EvalError", "the Function constructor is blocked")
    expect(any(v.startswith("script-src") for v in page["violations"]), "the blocked inline script is reported against script-src")
    app.stop()
    if failures:
        raise AssertionError("; ".join(failures))


def main():
    with harness.Session() as s:
        check_real_program(s)
        check_policy(s)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
