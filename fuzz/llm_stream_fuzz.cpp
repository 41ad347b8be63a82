// Feeds arbitrary bytes as a model's answer stream to the two decoders (Chat Completions and
// Responses), through a body that hands its bytes out in pieces of varying size, in place or
// copied. Whatever the stream holds, the decoders must end with a finish, an error or the end,
// and every text they hand out must still be readable when it is handed out (each piece of the
// body lives in fresh memory that is freed at the next read, so a view kept too long is a
// use-after-free that the address sanitizer reports).
//
// The fast readings of the two common events must agree with the full parse: where they give a
// text, the event is valid JSON and holds that text where the full parse finds it. So must the
// cut of a closing event's repeated answer. Each line of
// the input (without a "data: " in front) is also read as one event's data, through the frames
// of the lines before it.
//
// The first byte chooses the API (bit 0), in-place reading (bit 1) and the piece sizes (the rest).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "llm/chunk.h"
#include "llm/stream.h"
#include "net/http.h"
#include "piece_body.h"

namespace {

using kelpwing::base::Json;
namespace net = kelpwing::net;
namespace llm = kelpwing::llm;

using kelpwing::fuzz::PieceBody;

const Json* at(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The fast readings of one event's data against the full parse.
void checkFastReadings(std::string_view data, llm::internal::ChatFrame& chat_frame,
                       llm::internal::ResponsesFrame& responses_frame) {
  std::string scratch;
  if (auto text = llm::internal::ChatTextOnly(data, scratch, &chat_frame)) {
    auto j = kelpwing::base::ParseJson(data);
    if (!j || !j->is_object()) std::abort();
    // The decoder's reading: the delta texts of the choices with index 0 (or none).
    std::string want;
    if (const Json* choices = at(*j, "choices"); choices != nullptr && choices->is_array()) {
      for (const Json& choice : *choices) {
        const Json* index = at(choice, "index");
        if (index != nullptr && index->is_number() && kelpwing::base::ClampedInteger(*index) != 0) {
          continue;
        }
        const Json* delta = at(choice, "delta");
        const Json* content = delta != nullptr ? at(*delta, "content") : nullptr;
        if (content != nullptr && content->is_string()) want += content->get<std::string>();
      }
    }
    if (*text != want) std::abort();
  }
  std::string scratch2;
  if (auto text = llm::internal::ResponsesTextDelta(data, scratch2, &responses_frame)) {
    auto j = kelpwing::base::ParseJson(data);
    if (!j || !j->is_object()) std::abort();
    const Json* type = at(*j, "type");
    const Json* delta = at(*j, "delta");
    if (type == nullptr || *type != "response.output_text.delta") std::abort();
    if (delta == nullptr || !delta->is_string() || *text != delta->get<std::string>()) std::abort();
  }
  // A closing event with its output cut out parses to what the whole event does without it.
  if (auto cut = llm::internal::ResponsesWithoutOutput(data)) {
    auto whole = llm::internal::ParseResponsesEvent(data);
    auto part = llm::internal::ParseResponsesEvent(*cut);
    if (!whole || !part || *whole != *part) std::abort();
  }
}

volatile unsigned sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = bytes[0];
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  auto body = std::make_unique<PieceBody>(data, mode >> 2, (mode & 2) != 0);
  std::unique_ptr<llm::ModelStream> stream;
  if (mode & 1) {
    stream = std::make_unique<llm::internal::ResponsesDecoder>(std::move(body));
  } else {
    stream = std::make_unique<llm::internal::ChatDecoder>(std::move(body));
  }
  for (;;) {
    auto p = stream->Next();
    if (!p || *p == nullptr) break;
    // Every byte of the text is read, so a view into freed memory is reported.
    unsigned sum = 0;
    for (char c : (*p)->text) sum += static_cast<unsigned char>(c);
    sink = sum;
  }

  llm::internal::ChatFrame chat_frame;
  llm::internal::ResponsesFrame responses_frame;
  for (std::string_view rest = data; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.starts_with("data: ")) line.remove_prefix(6);  // an SSE data line: its data
    checkFastReadings(line, chat_frame, responses_frame);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
