# Sourced: a private Wine prefix for the Windows build's tests, Windows 10, no debugger, one persistent
# wineserver whose standard streams do not hold any caller's pipes.
export WINEPREFIX="${WINEPREFIX:-$PWD/build-win/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
export WINEARCH=win64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  wine winecfg /v win10 </dev/null >/dev/null 2>&1 || true
fi
wineserver -p </dev/null >/dev/null 2>&1 &
disown 2>/dev/null || true
# One program run first, so the tests do not wait for the prefix's services to start.
timeout 300 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
