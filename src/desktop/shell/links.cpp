#include "desktop/shell/links.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/text.h"

namespace kelpwing::shell {

namespace {

const re2::RE2& linkForm() {
  // Bytes, not UTF-8: any byte but an ASCII blank may follow the scheme.
  static const re2::RE2 kForm(R"([A-Za-z][A-Za-z0-9+.\-]*:[^\t\n\v\f\r ]*)", [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    return o;
  }());
  return kForm;
}

}  // namespace

base::Status CheckLink(std::string_view url) {
  if (!re2::RE2::FullMatch(url, linkForm()))
    return base::Fail("неверный адрес: " + base::Quote(url));
  std::string_view scheme = url.substr(0, url.find(':'));
  for (std::string_view allowed : {"http", "https", "mailto"}) {
    if (base::text::EqualFold(scheme, allowed)) return {};
  }
  return base::Fail(
      fmt::format("refusing to open {} address", base::Quote(base::text::ToLower(scheme))));
}

}  // namespace kelpwing::shell
