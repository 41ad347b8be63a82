#include "desktop/shell/languages.h"

#include <glib.h>

#include <algorithm>

namespace kelpwing::shell {

std::vector<std::string> LanguageTags(std::span<const std::string> locale_names) {
  std::vector<std::string> tags;
  for (const auto& name : locale_names) {
    // language[_territory][.codeset][@modifier]
    std::string tag = name.substr(0, name.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    std::ranges::replace(tag, '_', '-');
    bool plain = std::ranges::all_of(tag, [](unsigned char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (plain && std::ranges::find(tags, tag) == tags.end()) tags.push_back(std::move(tag));
  }
  return tags;
}

std::vector<std::string> SystemLanguages() {
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); n != nullptr && *n != nullptr; ++n) {
    names.emplace_back(*n);
  }
  return LanguageTags(names);
}

std::vector<std::string> UseSystemLanguages(WebKitWebContext* context) {
  std::vector<std::string> languages = SystemLanguages();
  if (languages.empty()) return languages;
  std::vector<const char*> list;
  for (const auto& l : languages) list.push_back(l.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
  return languages;
}

}  // namespace kelpwing::shell
