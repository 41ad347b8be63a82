#include <string>

#include "desktop/shell/app.h"

namespace kelpwing::shell {

namespace {

// Runs at document start in the top frame of every page on the embedded UI. Calls go to the
// native side as one JSON text per message, each with the window's secret, and the message's
// answer is the result ({"ok":true,"value":...} or {"ok":false,"error":"..."}). Window events
// come as answers too: one request is always waiting, and its answer is a list of
// [name, data] pairs. (Answers, unlike scripts the shell would run in the page, carry no user
// gesture.) The secret lives only in this closure: no function the page can reach (and print
// with toString) spells it out.
// @SECRET@ and @METHODS@ are replaced by the window's secret and the services' method lists.
constexpr const char* kTemplate = R"JS((() => {
  if (window.__kelpwing) return;
  const secret = @SECRET@;
  const methods = @METHODS@;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelpwing;
  const post = handler ? handler.postMessage.bind(handler) : null;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const send = (message) => { message.secret = secret; return post(stringify(message)); };
  const listeners = new Map();
  const call = (service, method, args) => {
    if (!post) return Promise.reject(new Error('desktop bridge unavailable'));
    let sent;
    try {
      sent = send({ service: String(service), method: String(method), args: Array.from(args || []) });
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
    return sent.then((answer) => {
      if (typeof answer !== 'string') throw new Error('desktop bridge unavailable');
      const r = parse(answer);
      if (r.ok) return r.value;
      throw new Error(String(r.error));
    });
  };
  const on = (name, listener) => {
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = { listener };
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const emit = (name, data) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.listener(data); } catch (e) { console.error(e); }
    }
  };
  const nextEvents = () => send({ events: true }).then((batch) => {
    if (typeof batch !== 'string') return;  // the window is closing
    for (const [name, data] of parse(batch)) emit(name, data);
    nextEvents();
  });
  // Plain objects with exactly the registered methods: awaiting a handle or turning it into
  // JSON finds no `then` or `toJSON` and calls nothing.
  const services = {};
  for (const [service, names] of Object.entries(methods)) {
    const handle = {};
    for (const method of names) handle[method] = (...args) => call(service, method, args);
    services[service] = Object.freeze(handle);
  }
  if (post) {
    nextEvents();
    const cut = (v) => String(v == null ? '' : v).slice(0, 300);
    document.addEventListener('securitypolicyviolation', (e) => {
      try {
        send({ violation: { directive: cut(e.effectiveDirective || e.violatedDirective),
          blocked: cut(e.blockedURI), source: cut(e.sourceFile), line: Number(e.lineNumber) || 0,
          sample: cut(e.sample) } });
      } catch (_) {}
    }, true);
  }
  Object.defineProperty(window, '__kelpwing', {
    value: Object.freeze({ call, on, services: Object.freeze(services) }),
    writable: false,
    configurable: false,
  });
})();
)JS";

void replaceOnce(std::string& s, std::string_view what, std::string_view with) {
  if (auto at = s.find(what); at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

std::string BridgeScript(std::string_view secret, const std::vector<Service>& services) {
  Json methods = Json::object();
  for (const auto& s : services) {
    Json& names = methods[s.name];
    if (!names.is_array()) names = Json::array();
    for (const auto& [name, fn] : s.methods) names.push_back(name);
  }
  // JSON as written by base::ToLine (U+2028/U+2029 escaped) is valid script text.
  std::string script = kTemplate;
  replaceOnce(script, "@SECRET@", base::ToLine(Json(secret)));
  replaceOnce(script, "@METHODS@", base::ToLine(methods));
  return script;
}

}  // namespace kelpwing::shell
