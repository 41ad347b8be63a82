// The start screen's first state, painted from the page itself before the bundle has loaded and
// run: the sign-in check, in the language the UI will choose (src/i18n/locale.ts; the texts are
// the catalogue's auth.checking and app.title). React replaces it with the same screen on its first
// render.
(function () {
  var stored = null;
  try {
    stored = window.localStorage.getItem('kelpwing.locale');
  } catch (e) {
    // storage may be unavailable; the system language decides
  }
  var system = (navigator.language || '').toLowerCase();
  var locale = stored === 'ru' || stored === 'en' ? stored : system.indexOf('ru') === 0 ? 'ru' : 'en';
  document.documentElement.lang = locale;
  // The window's name from the start, as the catalogue's app.title says it.
  document.title = locale === 'ru' ? 'Келпвинг' : 'Kelpwing';
  var screen = document.getElementById('boot');
  if (screen) screen.textContent = locale === 'ru' ? 'Проверяю вход…' : 'Checking sign-in…';
})();

// The bundle starts once that state is on screen. The built page names it in
// <meta name="kelpwing-bundle"> rather than loading it (vite.config.ts): a module script in the
// page runs before the page's first paint, and the bundle's first run takes longer than all the
// rest of the page. After the load event the next frame paints; the bundle starts right after it.
// A page that paints no frames (a minimised window) starts it a little later all the same.
(function () {
  var meta = document.querySelector('meta[name="kelpwing-bundle"]');
  if (!meta) return; // the development server loads the sources itself
  var started = false;
  function start() {
    if (started) return;
    started = true;
    var script = document.createElement('script');
    script.type = 'module';
    script.crossOrigin = '';
    script.src = meta.getAttribute('content');
    document.head.appendChild(script);
  }
  function afterNextFrame() {
    requestAnimationFrame(function () {
      setTimeout(start, 0);
    });
    setTimeout(start, 100);
  }
  if (document.readyState === 'complete') afterNextFrame();
  else window.addEventListener('load', afterNextFrame, { once: true });
})();
