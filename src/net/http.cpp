#include "net/http.h"

#include <algorithm>
#include <cstring>

namespace kelpwing::net {

namespace {
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}
}  // namespace

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return std::nullopt;
}

base::Result<size_t> StringBody::Read(char* buf, size_t cap) {
  size_t n = std::min(cap, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Result<std::string> ReadAll(Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return base::Fail(kErrBodyTooLarge);
    out.append(buf, *n);
  }
}

}  // namespace kelpwing::net
