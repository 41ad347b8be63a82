#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "mcp/mcp.h"

namespace kelpwing::mcp {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::StringField;
using jsonrpc::NewError;

const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};

Json TextContent(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

CallToolResult TextResult(std::string text, bool is_error) {
  CallToolResult r;
  r.content.push_back(TextContent(std::move(text)));
  r.is_error = is_error;
  return r;
}

Json ToJson(const Tool& t) {
  Json j = {{"name", t.name}, {"inputSchema", t.input_schema}};
  if (!t.title.empty()) j["title"] = t.title;
  if (!t.description.empty()) j["description"] = t.description;
  return j;
}

Json ToJson(const CallToolResult& r) {
  Json j = {{"content", r.content}};
  if (r.is_error) j["isError"] = true;
  if (!r.structured_content.is_null()) j["structuredContent"] = r.structured_content;
  return j;
}

Json ToJson(const Resource& r) {
  Json j = {{"uri", r.uri}, {"name", r.name}};
  if (!r.title.empty()) j["title"] = r.title;
  if (!r.description.empty()) j["description"] = r.description;
  if (!r.mime_type.empty()) j["mimeType"] = r.mime_type;
  return j;
}

namespace {

// Cursors are the offset of the next entry; clients treat them as opaque.
Result<size_t> parseCursor(const Json& params) {
  if (!params.is_object()) return 0;
  auto it = params.find("cursor");
  if (it == params.end() || it->is_null()) return 0;
  if (!it->is_string()) return Fail(NewError(jsonrpc::kInvalidParams, "Invalid cursor"));
  const std::string& s = it->get_ref<const std::string&>();
  size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Fail(NewError(jsonrpc::kInvalidParams, "Invalid cursor"));
  }
  return v;
}

template <class T, class F>
Result<Json> page(const std::vector<T>& all, const Json& params, size_t page_size, const char* key,
                  F to_json) {
  auto start = parseCursor(params);
  if (!start) return Fail(start.error());
  if (*start > all.size()) return Fail(NewError(jsonrpc::kInvalidParams, "Invalid cursor"));
  size_t end = page_size == 0 ? all.size() : std::min(all.size(), *start + page_size);
  Json items = Json::array();
  for (size_t i = *start; i < end; ++i) items.push_back(to_json(all[i]));
  Json out = {{key, std::move(items)}};
  if (end < all.size()) out["nextCursor"] = std::to_string(end);
  return out;
}

bool typeMatches(const std::string& type, const Json& v) {
  if (type == "string") return v.is_string();
  if (type == "integer") {
    // A whole number written as a float (3.0, 1e300) is an integer; handlers read it with
    // base::ClampedInteger, which keeps out-of-range values in range.
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "null") return v.is_null();
  return true;
}

Status validateValue(const Json& schema, const Json& v, const std::string& where) {
  if (!schema.is_object()) return {};
  if (auto t = schema.find("type"); t != schema.end()) {
    bool ok = false;
    if (t->is_string()) {
      ok = typeMatches(t->get<std::string>(), v);
    } else if (t->is_array()) {
      for (const auto& one : *t)
        ok = ok || (one.is_string() && typeMatches(one.get<std::string>(), v));
    } else {
      ok = true;
    }
    if (!ok) return Fail(fmt::format("{}: expected {}", where, t->dump()));
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    if (std::find(e->begin(), e->end(), v) == e->end()) {
      return Fail(fmt::format("{}: must be one of {}", where, e->dump()));
    }
  }
  if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (auto st = validateValue(*items, v[i], fmt::format("{}[{}]", where, i)); !st) return st;
      }
    }
  }
  if (v.is_object()) {
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      for (const auto& k : *req) {
        if (k.is_string() && !v.contains(k.get<std::string>())) {
          return Fail(fmt::format("{}: missing required property {}", where, k.get<std::string>()));
        }
      }
    }
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      for (const auto& [k, sub] : props->items()) {
        if (auto it = v.find(k); it != v.end()) {
          if (auto st = validateValue(sub, *it, where + "." + k); !st) return st;
        }
      }
    }
  }
  return {};
}

}  // namespace

Status ValidateArguments(const Json& schema, const Json& arguments) {
  return validateValue(schema, arguments, "arguments");
}

Result<Tool> ToolFromJson(const Json& j) {
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) {
    return Fail("mcp: tool without a name");
  }
  Tool t;
  t.name = j["name"].get<std::string>();
  t.title = StringField(j, "title");
  t.description = StringField(j, "description");
  if (auto it = j.find("inputSchema"); it != j.end()) t.input_schema = *it;
  return t;
}

Result<CallToolResult> CallToolResultFromJson(const Json& j) {
  if (!j.is_object()) return Fail("mcp: tool result is not an object");
  CallToolResult r;
  if (auto it = j.find("content"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) r.content.push_back(c);
  }
  if (auto it = j.find("isError"); it != j.end() && it->is_boolean()) r.is_error = it->get<bool>();
  if (auto it = j.find("structuredContent"); it != j.end()) r.structured_content = *it;
  return r;
}

Server::Server(ServerOptions options) : options_(std::move(options)) {}

void Server::AddTool(Tool tool, ToolHandler handler) {
  std::lock_guard lock(mu_);
  for (auto& e : tools_) {
    if (e.tool.name == tool.name) {
      e = {std::move(tool), std::move(handler)};
      return;
    }
  }
  tools_.push_back({std::move(tool), std::move(handler)});
}

void Server::AddResource(Resource resource, ResourceReader reader) {
  std::lock_guard lock(mu_);
  for (auto& e : resources_) {
    if (e.resource.uri == resource.uri) {
      e = {std::move(resource), std::move(reader)};
      return;
    }
  }
  resources_.push_back({std::move(resource), std::move(reader)});
}

Result<Json> Server::HandleRequest(const Context& ctx, const std::string& method,
                                   const Json& params) {
  if (method == "initialize") return initialize(params);
  if (method == "ping") return Json::object();
  if (method == "tools/list") return listTools(params);
  if (method == "tools/call") return callTool(ctx, params);
  if (method == "resources/list") return listResources(params);
  if (method == "resources/read") return readResource(ctx, params);
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  return Fail(NewError(jsonrpc::kMethodNotFound, "Method not found: " + method));
}

Result<Json> Server::initialize(const Json& params) {
  std::string requested = params.is_object() ? StringField(params, "protocolVersion") : "";
  if (requested.empty()) {
    return Fail(NewError(jsonrpc::kInvalidParams, "initialize: protocolVersion is required"));
  }
  // A revision we speak is echoed; otherwise we answer with our newest and the client decides.
  bool known = std::find(kProtocolVersions.begin(), kProtocolVersions.end(), requested) !=
               kProtocolVersions.end();
  Json caps = {{"tools", Json{{"listChanged", false}}}};
  {
    std::lock_guard lock(mu_);
    if (!resources_.empty()) caps["resources"] = Json{{"listChanged", false}};
  }
  Json info = {{"name", options_.info.name}, {"version", options_.info.version}};
  if (!options_.info.title.empty()) info["title"] = options_.info.title;
  Json out = {{"protocolVersion", known ? requested : kLatestProtocolVersion},
              {"capabilities", std::move(caps)},
              {"serverInfo", std::move(info)}};
  if (!options_.instructions.empty()) out["instructions"] = options_.instructions;
  return out;
}

Result<Json> Server::listTools(const Json& params) {
  std::vector<Tool> tools;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : tools_) tools.push_back(e.tool);
  }
  return page(tools, params, options_.page_size, "tools", [](const Tool& t) { return ToJson(t); });
}

Result<Json> Server::callTool(const Context& ctx, const Json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return Fail(NewError(jsonrpc::kInvalidParams, "tools/call: name is required"));
  }
  std::string name = params["name"].get<std::string>();
  std::optional<ToolEntry> entry;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : tools_) {
      if (e.tool.name == name) entry = e;
    }
  }
  if (!entry) return Fail(NewError(jsonrpc::kInvalidParams, "Unknown tool: " + name));
  Json args = params.value("arguments", Json::object());
  if (args.is_null()) args = Json::object();
  if (auto st = ValidateArguments(entry->tool.input_schema, args); !st) {
    return ToJson(TextResult(
        fmt::format("Invalid arguments for tool {}: {}", name, st.error().Message()), true));
  }
  auto result = entry->handler(ctx, args);
  if (!result) return ToJson(TextResult(result.error().Message(), true));
  return ToJson(*result);
}

Result<Json> Server::listResources(const Json& params) {
  std::vector<Resource> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : resources_) all.push_back(e.resource);
  }
  return page(all, params, options_.page_size, "resources",
              [](const Resource& r) { return ToJson(r); });
}

Result<Json> Server::readResource(const Context& ctx, const Json& params) {
  std::string uri = params.is_object() ? StringField(params, "uri") : "";
  std::optional<ResourceEntry> entry;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : resources_) {
      if (e.resource.uri == uri) entry = e;
    }
  }
  if (!entry) {
    return Fail(NewError(kResourceNotFound, "Resource not found", Json{{"uri", uri}}));
  }
  auto contents = entry->reader(ctx, uri);
  if (!contents) return Fail(contents.error());
  Json items = Json::array();
  for (const auto& c : *contents) {
    Json item = {{"uri", c.uri.empty() ? uri : c.uri}, {"text", c.text}};
    std::string mime = c.mime_type.empty() ? entry->resource.mime_type : c.mime_type;
    if (!mime.empty()) item["mimeType"] = mime;
    items.push_back(std::move(item));
  }
  return Json{{"contents", std::move(items)}};
}

Status Server::Serve(const Context& ctx, std::unique_ptr<jsonrpc::Stream> stream) {
  jsonrpc::Conn* conn_ptr = nullptr;
  jsonrpc::Conn conn(
      std::move(stream),
      [this](const Context& c, const std::string& m, const Json& p) {
        return HandleRequest(c, m, p);
      },
      [&conn_ptr](const std::string& method, const Json& params) {
        if (method == "notifications/cancelled" && params.is_object() &&
            params.contains("requestId") && conn_ptr != nullptr) {
          conn_ptr->CancelIncoming(params["requestId"]);
        }
      });
  conn_ptr = &conn;
  conn.Start();
  // Whichever ends first: the caller's context or the stream.
  auto hook = ctx.AfterFunc([&conn] { conn.Done().Cancel(); });
  conn.Done().Wait();
  hook.Stop();
  conn.Close();
  if (ctx.Done()) return Fail(*ctx.Err());
  return {};
}

}  // namespace kelpwing::mcp
