// A fast reading of the two stream events that make up almost all of a streamed answer: a Chat
// Completions chunk that carries only text of the first choice, and a Responses text delta (both
// internal to the toolkit). The reader walks the event's JSON once, without building a tree, and
// is strict: whatever it is not sure of (another shape, an odd member, a repeated member,
// anything malformed) it leaves to the full parse, which alone reports errors. So where it gives
// a text, the full parse would give the same one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpwing::llm::internal {

// The texts come back as views: into `data` where the text has no escapes, else into `scratch`,
// which holds the decoded text.

// The text of a chunk whose only content is the delta text of choice 0 ("" when the delta has
// none): other members of the chunk may be anything, "error" and "usage" only null, the choice's
// "finish_reason" only null, and its delta only "content", "role" and a null "refusal". Nothing
// for any other chunk.
//
// With a frame, the chunk's bytes around its content string are remembered, and a later chunk
// that has the same bytes around a string is read by reading that string alone: the rest is
// byte for byte a text this reading accepted (the usual stream repeats everything but the text).
struct ChatFrame {
  std::string prefix, suffix;
};
std::optional<std::string_view> ChatTextOnly(std::string_view data, std::string& scratch,
                                             ChatFrame* frame = nullptr);

// The "delta" text of a "response.output_text.delta" event; nothing for any other event.
//
// With a frame, the event's bytes are remembered with the places of its top-level values that
// may change from one delta to the next: the delta, and every other value that is a string or
// a non-negative integer, except the "type" (a sequence number, an item ID, a padding text).
// A later event whose bytes are the same everywhere else, and that has there a value of the
// same kind, is read by reading those values alone: its keys, its "type" and every other value
// are byte for byte those of an event this reading accepted. The usual stream differs only in
// them, whatever the order of its members.
struct ResponsesFrame {
  struct Value {
    size_t from, to;  // where the value lies in `bytes`
    enum class Kind { kDelta, kString, kInteger } kind;
  };
  std::string bytes;          // the last event read in full; empty before the first
  std::vector<Value> values;  // in their order in `bytes`
};
std::optional<std::string_view> ResponsesTextDelta(std::string_view data, std::string& scratch,
                                                   ResponsesFrame* frame = nullptr);

// Whether a Responses event of this type only repeats, whole, what earlier events carried (a
// finished text, content part or call's arguments), which the decoder reads from those: such
// events may be skipped unread. (A finished output item is not among them: a function call's
// is authoritative.)
bool ResponsesRepeats(std::string_view type);

// Whether a well-formed Responses event is surely one the decoder does nothing with: its one
// "type" names no event the decoder handles, or an output item added or done that is not a
// function call (such as the finished message, which repeats the whole answer). False whenever
// unsure, the full parse then decides (and reports what is malformed).
bool ResponsesIgnored(std::string_view data);

// The data of a Responses event with the value of "response"."output" replaced by [], for the
// events that close the answer ("response.completed" and the like): they repeat the whole answer
// there, which the decoder never reads, and a long answer's would cost the full parse tens of
// milliseconds. The event must be well-formed and have one "response" object with one "output";
// nothing otherwise (the full parse then decides, and reports what is malformed). So where it
// gives a text, the full parse of it gives what the full parse of the event gives without its
// output.
std::optional<std::string> ResponsesWithoutOutput(std::string_view data);

}  // namespace kelpwing::llm::internal
