// Feeds arbitrary bytes as the line stream of a JSON-RPC peer (an agent's standard output): a
// Conn reads them through LineStream, answers what it can and must end cleanly at the end of
// the input, whatever the lines hold (bad JSON, deep nesting, batches, odd ids).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "jsonrpc/jsonrpc.h"

using kelpwing::base::Context;
using kelpwing::base::Json;
using kelpwing::base::Result;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  int peer = sv[1];
  kelpwing::jsonrpc::Conn conn(
      kelpwing::jsonrpc::LineStream(sv[0], ::dup(sv[0])),
      [](const Context&, const std::string& method, const Json& params) -> Result<Json> {
        if (method == "echo") return params;
        return kelpwing::base::Fail(
            kelpwing::jsonrpc::NewError(kelpwing::jsonrpc::kMethodNotFound, "Method not found"));
      },
      [](const std::string&, const Json&) {});
  conn.Start();
  {
    // The answers are read and dropped so the peer never blocks on a full socket.
    std::jthread drain([peer] {
      char buf[65536];
      while (::read(peer, buf, sizeof buf) > 0) {
      }
    });
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::write(peer, data + off, size - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);
    conn.Done().Wait();
    conn.Close();
    // The stream keeps its read end until it is destroyed: end the drain from this side.
    ::shutdown(peer, SHUT_RD);
  }
  ::close(peer);
  return 0;
}
