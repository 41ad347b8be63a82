// The start screen's first state, painted from the page itself before the bundle has loaded and
// run: the sign-in check, in the language the UI will choose (src/i18n/locale.ts; the texts are
// the catalogue's auth.checking). React replaces it with the same screen on its first render.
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
  var screen = document.getElementById('boot');
  if (screen) screen.textContent = locale === 'ru' ? 'Проверяю вход…' : 'Checking sign-in…';
})();
