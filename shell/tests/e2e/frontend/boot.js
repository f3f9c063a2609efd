// Runs before the first paint: notes that the boot script ran and whether the global API was there already.
document.documentElement.dataset.boot = 'ran';
window.__bootSawApi = typeof window.__FENU__ === 'object' && typeof window.__FENU__.core.invoke === 'function';
