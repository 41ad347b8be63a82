#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "desktop/shell/shell.h"

namespace kelpwing::shell {

namespace {

std::string_view trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool isRoot(std::string_view p) { return p.empty() || p == "."; }

}  // namespace

std::optional<std::string_view> FileTree::File(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool FileTree::IsDir(std::string_view path) const {
  if (isRoot(path)) return true;
  std::string prefix(path);
  prefix += '/';
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

bool FileTree::Exists(std::string_view path) const {
  return isRoot(path) || files_.contains(path) || IsDir(path);
}

base::Result<FileTree> FileTree::Sub(std::string_view dir) const {
  dir = trimSlashes(dir);
  if (isRoot(dir)) return *this;
  if (!IsDir(dir)) return base::Fail(fmt::format("open {}: file does not exist", dir));
  std::string prefix(dir);
  prefix += '/';
  std::map<std::string, std::string_view, std::less<>> sub;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
       ++it) {
    sub.emplace(it->first.substr(prefix.size()), it->second);
  }
  return FileTree(std::move(sub));
}

std::string ContentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

AssetHandler FileServer(FileTree tree) {
  return [tree = std::move(tree)](const AssetRequest& req) {
    AssetResponse resp;
    if (req.method != "GET" && req.method != "HEAD") {
      resp.status = 405;
      resp.content_type = "text/plain; charset=utf-8";
      resp.text = "405 method not allowed\n";
      return resp;
    }
    std::string path(trimSlashes(req.path));
    if (tree.IsDir(path)) path = isRoot(path) ? "index.html" : path + "/index.html";
    if (auto file = tree.File(path)) {
      resp.content_type = ContentType(path);
      resp.embedded = *file;
      return resp;
    }
    resp.status = 404;
    resp.content_type = "text/plain; charset=utf-8";
    resp.text = "404 page not found\n";
    return resp;
  };
}

}  // namespace kelpwing::shell
