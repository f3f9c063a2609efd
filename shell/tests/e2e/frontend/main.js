// The test front end's module: marks the page ready for the harness and keeps a log of settled calls.
const api = window.__FENU__;
window.__settled = [];

// Calls a command and records how it settled, so tests can see that every call settles.
window.__call = async (cmd, args, options) => {
  try {
    const value = await api.core.invoke(cmd, args, options);
    window.__settled.push({ cmd, ok: true });
    return { ok: true, value };
  } catch (error) {
    window.__settled.push({ cmd, ok: false });
    return { ok: false, error };
  }
};

document.getElementById('splash').textContent = 'Fenu test front end ready';
window.__ready = true;
console.log('test front end ready');
