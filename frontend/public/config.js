// The desktop program serves its own /config.js with the API base it was started with.
window.__KELPWING_CONFIG__ = window.__KELPWING_CONFIG__ || {};
