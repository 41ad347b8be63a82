// Feeds arbitrary bytes to the findings import: it must not crash or hang, and when it fails
// (a malformed line, an unreadable input) it must leave the store as it was.
//
// The first byte chooses how the bytes are cut into reads (1 to 256 bytes at a time) and
// whether they are one input or two (split at the first 0xFF byte), so line and buffer
// boundaries fall everywhere. The store lives in $TMPDIR/socialimport_fuzz_<pid>; libFuzzer ends
// the process without running exit handlers, so that folder is left for the caller to remove.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/socialimport/socialimport.h"

namespace si = kelpwing::socialimport;
using kelpwing::base::Json;

namespace {

std::unique_ptr<kelpwing::localstore::Store> g_store;
std::vector<si::BoardRow> g_rows;

si::Input chunked(std::string_view bytes, size_t step) {
  return [bytes, step, pos = size_t(0)](char* buf,
                                        size_t cap) mutable -> kelpwing::base::Result<size_t> {
    size_t n = std::min({cap, step, bytes.size() - pos});
    std::memcpy(buf, bytes.data() + pos, n);
    pos += n;
    return n;
  };
}

std::string snapshot() {
  auto cells = g_store->Cells("fuzz");
  auto cols = g_store->Columns("fuzz");
  if (!cells || !cols) std::abort();
  return kelpwing::base::Dump(Json{{"cells", *cells}, {"columns", *cols}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto dir =
      std::filesystem::temp_directory_path() / ("socialimport_fuzz_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto store = kelpwing::localstore::Store::Open(dir / "fuzz.db");
  if (!store) std::abort();
  g_store = std::move(*store);
  auto rows = Json::parse(R"([
    {"row_key": "7707083893", "cells": {"inn": "7707083893", "telegram": "@a",
      "instagram": "instagram.com/a", "vk": "vk.com/a",
      "decision_makers": {"executives": ["Иванов Иван"], "founders": [{"name": "Ли Бо"}]}}},
    {"row_key": "r2", "cells": {"inn": 500100732259, "telegram": "t.me/b", "vk": "vk.com/b"}}])");
  for (const auto& r : rows) g_rows.push_back(r.get<si::BoardRow>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = size_t(data[0]) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<si::Input> inputs;
  if (data[0] & 1) {
    size_t cut = bytes.find('\xFF');
    inputs.push_back(chunked(bytes.substr(0, cut), step));
    if (cut != std::string_view::npos) inputs.push_back(chunked(bytes.substr(cut + 1), step));
  } else {
    inputs.push_back(chunked(bytes, step));
  }
  std::string before = snapshot();
  auto sum = si::Import(*g_store, "fuzz", g_rows, inputs, std::chrono::system_clock::now());
  if (!sum && snapshot() != before) {
    std::fprintf(stderr, "failed import changed the store: %s\n", sum.error().Message().c_str());
    std::abort();
  }
  return 0;
}
