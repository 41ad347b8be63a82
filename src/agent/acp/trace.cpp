#include "agent/acp/trace.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "platform/files.h"
#include "platform/process.h"

namespace kelpwing::agent::acp {

using base::Json;

std::string TraceTime() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(secs));
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", tm);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  char zone[16] = {};
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::string_view z(zone);
  if (z.size() == 5 && z != "+0000" && z != "-0000") {
    out += fmt::format("{}:{}", z.substr(0, 3), z.substr(3));
  } else {
    out += "Z";
  }
  return out;
}

std::shared_ptr<Tracer> NewTracer(const std::string& dir) {
  auto on = platform::Getenv("ACP_DEBUG");
  if (!on || on->empty() || dir.empty()) return nullptr;
  namespace fs = std::filesystem;
  fs::path path = platform::PathFromUTF8(dir) / platform::PathFromUTF8(kTraceFile);
  std::ofstream f(path, std::ios::binary | std::ios::app);
  if (!f) return nullptr;
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  std::shared_ptr<Tracer> tr(new Tracer(std::move(f)));
  tr->Event(kDirApp, "trace_started", Json{{"pid", platform::CurrentProcessId()}});
  return tr;
}

Tracer::~Tracer() { Close(); }

void Tracer::writeRecord(std::string_view dir, std::string_view kind, std::string_view payload) {
  std::string rec = "{\"at\":";
  base::AppendJsonString(rec, TraceTime());
  rec += ",\"dir\":";
  base::AppendJsonString(rec, dir);
  rec += ",\"kind\":";
  base::AppendJsonString(rec, kind);
  rec += ",\"payload\":";
  rec += payload;
  rec += "}\n";
  std::lock_guard lock(mu_);
  if (broken_ || !f_.is_open()) return;
  f_.write(rec.data(), static_cast<std::streamsize>(rec.size()));
  f_.flush();
  if (!f_) broken_ = true;
}

void Tracer::Event(std::string_view dir, std::string_view kind, const Json& payload) {
  writeRecord(dir, kind, base::Dump(payload));
}

void Tracer::RawEvent(std::string_view dir, std::string_view kind, std::string_view payload_json) {
  writeRecord(dir, kind, payload_json);
}

namespace {

// Replaces the value of every header of the MCP servers in a "session/new" request.
void maskHeaders(Json& msg) {
  auto params = msg.find("params");
  if (params == msg.end() || !params->is_object()) return;
  auto servers = params->find("mcpServers");
  if (servers == params->end() || !servers->is_array()) return;
  for (auto& server : *servers) {
    if (!server.is_object()) continue;
    auto headers = server.find("headers");
    if (headers == server.end()) continue;
    if (headers->is_array()) {
      for (auto& h : *headers) {
        if (h.is_object() && h.contains("value")) h["value"] = kTraceMask;
      }
    } else if (headers->is_object()) {
      for (auto& [name, value] : headers->items()) value = kTraceMask;
    }
  }
}

}  // namespace

void Tracer::Line(std::string_view dir, std::string_view line) {
  auto parsed = base::ParseJson(line);
  if (!parsed) {
    Event(dir, "raw", Json(std::string(line)));
    return;
  }
  std::string kind = "raw";
  if (parsed->is_object()) {
    if (auto m = parsed->find("method"); m != parsed->end() && m->is_string()) {
      kind = m->get<std::string>();
    }
  }
  if (kind == "session/new" && parsed->contains("id")) {
    maskHeaders(*parsed);
    Event(dir, kind, *parsed);
    return;
  }
  RawEvent(dir, kind, line);
}

void Tracer::Close() {
  std::lock_guard lock(mu_);
  if (f_.is_open()) f_.close();
}

void LineSplitter::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      if (!dropping_ && !line_.empty()) tr_->Line(kDirFromAgent, line_);
      line_.clear();
      dropping_ = false;
    } else if (dropping_) {
      continue;
    } else if (line_.size() < kMaxLine) {
      line_.push_back(c);
    } else {
      line_.clear();
      line_.shrink_to_fit();
      dropping_ = true;
    }
  }
}

void TraceWrite(Tracer& tr, std::string_view written) {
  if (written.empty()) return;
  while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) {
    written.remove_suffix(1);
  }
  tr.Line(kDirToAgent, written);
}

}  // namespace kelpwing::agent::acp
