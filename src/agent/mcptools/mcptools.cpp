#include "agent/mcptools/mcptools.h"

#include <algorithm>

#include "net/curl.h"

namespace kelpwing::agent::mcptools {

using base::Json;

namespace {

loop::Tool convert(std::shared_ptr<mcp::Client> session, const mcp::Tool& t, const Json& pinned) {
  Json schema = t.input_schema.is_object() ? t.input_schema : Json::object();
  Json pins = Json::object();
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    for (const auto& [name, value] : pinned.items()) {
      if (props->erase(name) == 0) continue;
      pins[name] = value;
    }
  }
  if (auto req = schema.find("required"); req != schema.end() && req->is_array() && !pins.empty()) {
    Json kept = Json::array();
    for (const auto& r : *req) {
      std::string text = r.is_string() ? r.get<std::string>() : r.dump();
      if (!pins.contains(text)) kept.push_back(r);
    }
    *req = std::move(kept);
  }
  loop::Tool out{.name = t.name, .description = t.description, .schema = std::move(schema)};
  out.run = [session = std::move(session), name = t.name, pins = std::move(pins)](
                const base::Context& ctx,
                std::string_view args) -> base::Result<std::pair<std::string, bool>> {
    Json arguments = Json::object();
    if (!args.empty()) {
      auto parsed = base::ParseJson(args);
      std::string why;
      if (!parsed) {
        why = parsed.error().Message();
      } else if (!parsed->is_object()) {
        why = std::string("expected a JSON object, got ") + parsed->type_name();
      }
      if (!why.empty()) return std::pair{"Аргументы не разобрались: " + why, true};
      arguments = std::move(*parsed);
    }
    for (const auto& [k, v] : pins.items()) arguments[k] = v;
    auto r = session->CallTool(ctx, name, arguments);
    if (!r) return base::Fail(r.error());
    return std::pair{Text(*r), r->is_error};
  };
  return out;
}

}  // namespace

base::Result<std::shared_ptr<mcp::Client>> ConnectHTTP(const base::Context& ctx, std::string url,
                                                       TokenFunc token,
                                                       std::map<std::string, std::string> headers,
                                                       std::shared_ptr<net::Transport> http) {
  mcp::HeaderFunc bearer = [token = std::move(token), headers = std::move(headers)](
                               const base::Context& c) -> base::Result<net::Headers> {
    net::Headers h;
    if (token) {
      auto t = token(c);
      if (!t) return base::Fail(t.error());
      h.Set("Authorization", "Bearer " + *t);
    }
    for (const auto& [k, v] : headers) h.Set(k, v);
    return h;
  };
  auto transport = mcp::HttpClientTransport(http ? std::move(http) : net::DefaultTransport(),
                                            std::move(url), std::move(bearer));
  auto client = mcp::Client::Connect(ctx, std::move(transport), {"kelpwing-loop", "", "spike"});
  if (!client) return base::Fail(client.error());
  return std::shared_ptr<mcp::Client>(std::move(*client));
}

base::Result<std::vector<loop::Tool>> Tools(const base::Context& ctx,
                                            std::shared_ptr<mcp::Client> session,
                                            const std::vector<std::string>& keep,
                                            const std::vector<std::string>& drop,
                                            const Json& pinned) {
  auto listed = session->ListTools(ctx);
  if (!listed) return base::Fail(listed.error());
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  const Json& pins = pinned.is_object() ? pinned : Json::object();
  std::vector<loop::Tool> out;
  for (const mcp::Tool& t : *listed) {
    if (!keep.empty() && !has(keep, t.name)) continue;
    if (has(drop, t.name)) continue;
    out.push_back(convert(session, t, pins));
  }
  return out;
}

std::string Text(const mcp::CallToolResult& result) {
  std::string out;
  for (const Json& item : result.content) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto text = item.find("text");
    if (type == item.end() || *type != "text") continue;
    if (text == item.end() || !text->is_string()) continue;
    if (!out.empty()) out += "\n";
    out += text->get<std::string>();
  }
  if (out.empty() && !result.structured_content.is_null())
    return base::Dump(result.structured_content);
  return out;
}

}  // namespace kelpwing::agent::mcptools
