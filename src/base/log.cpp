#include "base/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>

namespace kelpwing::base::log {

namespace {
struct Loggers {
  std::shared_ptr<spdlog::logger> plain;
  std::shared_ptr<spdlog::logger> diag;
  Loggers() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    plain = std::make_shared<spdlog::logger>("plain", sink);
    plain->set_pattern("%Y/%m/%d %H:%M:%S %v");
    plain->set_level(spdlog::level::trace);
    auto dsink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    diag = std::make_shared<spdlog::logger>("diag", dsink);
    diag->set_pattern("%Y/%m/%d %H:%M:%S [%l] %v");
    const char* env = std::getenv("KELPWING_LOG");
    diag->set_level(env != nullptr && std::string_view(env) == "debug" ? spdlog::level::debug
                                                                       : spdlog::level::info);
  }
};
Loggers& loggers() {
  static Loggers l;
  return l;
}
}  // namespace

void Line(std::string_view text) { loggers().plain->info("{}", text); }
void Debug(std::string_view text) { loggers().diag->debug("{}", text); }
void Info(std::string_view text) { loggers().diag->info("{}", text); }
void Warn(std::string_view text) { loggers().diag->warn("{}", text); }
void Error(std::string_view text) { loggers().diag->error("{}", text); }

void Fatal(std::string_view text) {
  loggers().plain->info("{}", text);
  loggers().plain->flush();
  std::exit(1);
}

void SetDebug(bool on) {
  loggers().diag->set_level(on ? spdlog::level::debug : spdlog::level::info);
}

}  // namespace kelpwing::base::log
