// The user's languages for the web view. WebKit derives navigator.language from the C library's
// locale, which falls back to "C" (and the page to English) when the locale the environment names
// is not installed; the names themselves (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) still say what the
// user reads, and the application hands them to the web view as its preferred languages.
#pragma once

#include <webkit2/webkit2.h>

#include <span>
#include <string>
#include <vector>

namespace kelpwing::shell {

// BCP 47 tags for locale names, most wanted first, without repeats: "ru_RU.UTF-8" and "ru_RU"
// give "ru-RU", "ru" gives "ru"; "C", "POSIX" and empty names give nothing.
std::vector<std::string> LanguageTags(std::span<const std::string> locale_names);

// The tags of the process's environment (GLib's language names).
std::vector<std::string> SystemLanguages();

// Hands the environment's languages to the web context (the page reads the first as
// navigator.language) and returns them; with none known, WebKit keeps its own default.
std::vector<std::string> UseSystemLanguages(WebKitWebContext* context);

}  // namespace kelpwing::shell
