#include "desktop/shell/app.h"

namespace kelpwing::shell {

// Runs at document start in every frame-top page on the embedded UI. Calls go to the native
// side as one JSON text per message; results and events come back as calls of _settle and
// _emit made by the shell.
const char* const kBridgeScript = R"JS((() => {
  if (window.__kelpwing) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelpwing;
  const pending = new Map();
  const listeners = new Map();
  let seq = 0;
  const call = (service, method, args) => new Promise((resolve, reject) => {
    if (!handler) { reject(new Error('desktop bridge unavailable')); return; }
    const id = ++seq;
    pending.set(id, { resolve, reject });
    try {
      handler.postMessage(JSON.stringify({ id, service: String(service), method: String(method), args: Array.from(args || []) }));
    } catch (e) {
      pending.delete(id);
      reject(e instanceof Error ? e : new Error(String(e)));
    }
  });
  const on = (name, listener) => {
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = { listener };
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const settle = (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(new Error(String(value)));
  };
  const emit = (name, data) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.listener(data); } catch (e) { console.error(e); }
    }
  };
  const services = new Proxy({}, {
    get: (_, service) => new Proxy({}, {
      get: (_, method) => (...args) => call(service, method, args),
    }),
  });
  Object.defineProperty(window, '__kelpwing', {
    value: Object.freeze({ call, on, services, _settle: settle, _emit: emit }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace kelpwing::shell
