// The Instagram stand-in: the home page, profile pages with a followers counter that opens the
// followers dialog (a search box; results filtered as the user types and loaded a few rows at a
// time as the list scrolls), and the pages the searcher must recognise. Fixture keys:
//   logged_in (default true)   false: no ds_user_id cookie and a login form on every page
//   profiles                   {username: {followers: [{username, full_name}], counter:
//                              "link" (default) or "text", state: "" | "challenge" | "captcha"
//                              | "rate_limited" | "unavailable" | "login" | "no_counter"
//                              | "limit_dialog" (the profile under a "Try Again Later" dialog)
//                              | "hang" (arrays never come back) | "garbage" (Array.from broken)}}
//   page_size                  result rows loaded at a time (default 4)
//   global_accounts            [{username, full_name}] the site's global search box (in the
//                              navigation beside every profile) lists, recent ones shown at once
// Every profile has a bio and a footer with words of Instagram's own notices ("недоступна",
// "try again later", "подозрительно"), as real profiles may.
// Unknown profiles are "unavailable".
#include <fmt/format.h>

#include "grelkin/standin/standin.h"

namespace grelkin::standin {

namespace {

constexpr std::string_view kLoginForm =
    "<form action=\"/accounts/login/ajax/\"><input name=\"username\"><input name=\"password\" "
    "type=\"password\"><button>Log in</button></form>";

// The site's navigation with its global search box: always visible, a list of recent searches
// shown at once and accounts listed as the user types.
constexpr std::string_view kNavScript = R"JS(
(() => {
  const G = window.__global || [];
  const nav = document.createElement('nav');
  nav.setAttribute('role', 'navigation');
  nav.innerHTML = '<a href="/">Главная</a><a href="/explore/">Интересное</a>' +
    '<div role="search"><input type="text" placeholder="Поиск" aria-label="Поиск"></div>' +
    '<div class="recent"></div><div class="found"></div>';
  document.body.prepend(nav);
  const row = (f) => '<div><a href="/' + f.username + '/">' + f.username + '</a><span>' +
    (f.full_name || '') + '</span></div>';
  nav.querySelector('.recent').innerHTML = G.map(row).join('');
  const input = nav.querySelector('input');
  input.addEventListener('input', () => {
    const q = input.value.toLowerCase();
    nav.querySelector('.found').innerHTML = q ? G.filter((f) =>
      (f.username + ' ' + (f.full_name || '')).toLowerCase().includes(q)).map(row).join('') : '';
  });
})();
)JS";

constexpr std::string_view kBio =
    "Доставка недоступна по воскресеньям. Не дозвонились? Try again later! Подозрительно вкусно, "
    "подождите несколько минут — и пицца у вас.";
constexpr std::string_view kFooter =
    "<footer>Meta · Информация · Блог · Страница недоступна? Помощь · Too many requests? API · "
    "© 2027 Instagram from Meta</footer>";

// The followers dialog of a profile page.
constexpr std::string_view kProfileScript = R"JS(
(() => {
  const F = window.__profile;
  const pageSize = window.__pageSize || 4;
  let shown = [], matches = [];
  const open = () => {
    if (document.querySelector('div[role="dialog"]')) return;
    const d = document.createElement('div');
    d.setAttribute('role', 'dialog');
    d.innerHTML = '<h2>Подписчики</h2><input type="text" placeholder="Поиск">' +
      '<div class="list" style="height:240px; overflow-y:auto"></div>';
    document.body.appendChild(d);
    const input = d.querySelector('input');
    const list = d.querySelector('.list');
    const more = () => {
      const next = matches.slice(shown.length, shown.length + pageSize);
      for (const f of next) {
        const row = document.createElement('div');
        row.style.height = '72px';
        row.innerHTML = '<a href="/' + f.username + '/"><img alt=""></a><div><div><a href="/' +
          f.username + '/">' + f.username + '</a></div><span>' + (f.full_name || '') +
          '</span></div><button>Подписаться</button>';
        list.appendChild(row);
        shown.push(f);
      }
    };
    input.addEventListener('input', () => {
      const words = input.value.toLowerCase().split(/\s+/).filter((w) => w);
      list.innerHTML = '';
      shown = [];
      matches = words.length === 0 ? [] : F.followers.filter((f) => {
        const hay = (f.username + ' ' + (f.full_name || '')).toLowerCase();
        return words.every((w) => hay.includes(w));
      });
      more();
    });
    list.addEventListener('scroll', () => {
      if (list.scrollTop + list.clientHeight >= list.scrollHeight - 10) more();
    });
  };
  for (const el of document.querySelectorAll('.counter')) el.addEventListener('click', (e) => {
    e.preventDefault();
    setTimeout(open, 50);
  });
})();
)JS";

std::string page(std::string_view title, std::string_view body) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title></head><body>{}</body>"
      "</html>",
      title, body);
}

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void setLoginCookie(httplib::Response& res, bool logged_in) {
  res.set_header("Set-Cookie", logged_in ? "ds_user_id=4242; Path=/; Secure"
                                         : "ds_user_id=; Path=/; Max-Age=0; Secure");
}

}  // namespace

void AddInstagramRoutes(httplib::Server& srv, std::function<Json()> fixture,
                        std::function<void(const std::string&)> hit) {
  auto loggedIn = [fixture] {
    Json f = fixture();
    return !(f.is_object() && f.value("logged_in", true) == false);
  };
  srv.Get("/", [=](const httplib::Request& req, httplib::Response& res) {
    hit(req.path);
    const bool in = loggedIn();
    setLoginCookie(res, in);
    res.set_content(
        page("Instagram", in ? "<nav><a href=\"/explore/\">Интересное</a></nav>" : kLoginForm),
        "text/html; charset=utf-8");
  });
  srv.Get("/accounts/login/", [=](const httplib::Request& req, httplib::Response& res) {
    hit(req.path);
    setLoginCookie(res, false);
    res.set_content(page("Login • Instagram", kLoginForm), "text/html; charset=utf-8");
  });
  srv.Get("/challenge/", [=](const httplib::Request& req, httplib::Response& res) {
    hit(req.path);
    res.set_content(page("Instagram", "<p>Help us confirm it's you</p>"),
                    "text/html; charset=utf-8");
  });
  srv.Get(R"(/([A-Za-z0-9._]+)/)", [=](const httplib::Request& req, httplib::Response& res) {
    hit(req.path);
    const Json f = fixture();
    const std::string user = req.matches[1];
    const bool in = loggedIn();
    setLoginCookie(res, in);
    const Json* profile = nullptr;
    if (f.is_object() && f.contains("profiles") && f["profiles"].contains(user))
      profile = &f["profiles"][user];
    const std::string state = profile ? profile->value("state", "") : "unavailable";
    auto html = [&](std::string_view body) {
      res.set_content(page(user + " • Instagram", body), "text/html; charset=utf-8");
    };
    if (!in || state == "login") {
      res.set_redirect("/accounts/login/?next=/" + user + "/");
      return;
    }
    if (state == "challenge") {
      res.set_redirect("/challenge/?next=/" + user + "/");
      return;
    }
    if (state == "captcha") {
      html("<iframe src=\"about:blank#recaptcha\"></iframe><p>" + escape(user) + "</p>");
      return;
    }
    if (state == "rate_limited") {
      html("<p>Please wait a few minutes before you try again.</p>");
      return;
    }
    if (state == "unavailable") {
      html("<h2>Sorry, this page isn't available.</h2><p>The link you followed may be broken.</p>");
      return;
    }
    std::string sabotage;
    if (state == "limit_dialog") {
      sabotage =
          "<div role=\"dialog\"><h3>Try Again Later</h3><p>We limit how often you can do "
          "certain things on Instagram to protect our community.</p><button>OK</button></div>";
    }
    if (state == "hang") sabotage = "<script>Array.prototype.then = function () {};</script>";
    if (state == "garbage") {
      sabotage = "<script>Array.from = () => ({map: () => 'garbage'});</script>";
    }
    const Json followers = profile->value("followers", Json::array());
    std::string counter = fmt::format("{} подписчиков", followers.size());
    if (state == "no_counter") {
      counter.clear();
    } else if (profile->value("counter", "link") == "text") {
      counter = fmt::format("<span class=\"counter\" role=\"button\">{} followers</span>",
                            followers.size());
    } else {
      counter = fmt::format("<a class=\"counter\" href=\"/{}/followers/\">{}</a>", user, counter);
    }
    const int page_size = f.value("page_size", 4);
    const Json global = f.value("global_accounts", Json::array());
    html(fmt::format(
        "<main><header><a href=\"/\">Instagram</a><section><h2>{0}</h2><ul><li>12 публикаций"
        "</li><li>{1}</li></ul><div class=\"bio\">{6}</div></section></header></main>{7}"
        "<script>window.__profile = {2}; window.__pageSize = {3}; window.__global = {8};</script>"
        "<script>{9}</script><script>{4}</script>{5}",
        escape(user), counter,
        Json{{"followers", followers}}.dump(-1, ' ', false, Json::error_handler_t::replace),
        page_size, kProfileScript, sabotage, kBio, kFooter,
        global.dump(-1, ' ', false, Json::error_handler_t::replace), kNavScript));
  });
}

}  // namespace grelkin::standin
