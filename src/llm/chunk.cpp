#include "llm/chunk.h"

#include <charconv>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace kelpwing::llm::internal {

namespace {

// Nesting the scanner follows; deeper values go to the full parse.
constexpr int kMaxDepth = 64;

// Where the plain text of a string that starts at s[i] ends: the first '"', '\\' or control
// character, or s.size(). *high is set when the plain text has bytes above ASCII. Sixteen bytes
// at a time where the vector unit allows.
size_t plainRun(std::string_view s, size_t i, bool* high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));  // x <= 0x1F
    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (stops != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(stops));
      *high |= (highs & ((1u << at) - 1)) != 0;
      return i + at;
    }
    *high |= highs != 0;
  }
#endif
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    *high |= c >= 0x80;
  }
  return i;
}

// A cursor over one JSON text. Every reader returns false where the text is not what it can
// read for sure; the caller then gives up on the fast reading.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    ws();
    return i_ == s_.size();
  }
  // The next byte after any white space (0 at the end), not consumed.
  char Peek() {
    ws();
    return i_ < s_.size() ? s_[i_] : 0;
  }
  size_t Pos() const { return i_; }
  void Seek(size_t i) { i_ = i; }

  // A string, decoded into *out when out is given.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    const size_t begin = i_;
    bool high = false;  // bytes above ASCII to check
    size_t run = i_;
    for (;;) {
      i_ = plainRun(s_, i_, &high);
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (out != nullptr) out->append(s_.data() + run, i_ - run);
      if (s_[i_++] == '"') break;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out != nullptr) base::text::AppendRune(*out, base::text::Rune(cp));
          break;
        }
        default:
          return false;
      }
      if (plain != 0 && out != nullptr) out->push_back(plain);
      run = i_;
    }
    // Well-formed UTF-8 (no overlong forms, no surrogates), as the full parse requires.
    return !high || base::text::ValidUTF8(s_.substr(begin, i_ - 1 - begin));
  }

  // A string as a view: into the text itself when it has no escapes (the usual case), else
  // decoded into *scratch.
  bool View(std::string_view* out, std::string* scratch) {
    if (!Eat('"')) return false;
    const size_t begin = i_;
    bool high = false;
    i_ = plainRun(s_, i_, &high);
    if (i_ < s_.size() && s_[i_] == '"') {
      *out = s_.substr(begin, i_ - begin);
      ++i_;
      return !high || base::text::ValidUTF8(*out);
    }
    i_ = begin - 1;  // back to the opening quote: read it again, decoding
    scratch->clear();
    if (!String(scratch)) return false;
    *out = *scratch;
    return true;
  }

  // A number; *integer gets its value when it is a plain integer of at most 18 digits, else the
  // number is refused when an integer is asked for.
  bool Number(int64_t* integer) {
    ws();
    const size_t begin = i_;
    const bool negative = i_ < s_.size() && s_[i_] == '-';
    if (negative) ++i_;
    const size_t digits = i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!run()) {
      return false;
    }
    const size_t int_end = i_;
    bool plain = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!run()) return false;
      plain = false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!run()) return false;
      plain = false;
    }
    // The full parse reads any number but a plain one of at most 18 digits as a double, and
    // refuses one too large for it. (Refused here too: one too small, which the full parse takes
    // as 0; it then decides.)
    const bool as_double = !plain || int_end - digits > 18;
    if (as_double) {
      double v = 0;
      const auto [end, err] = std::from_chars(s_.data() + begin, s_.data() + i_, v);
      if (err != std::errc() || end != s_.data() + i_) return false;
    }
    if (integer == nullptr) return i_ > begin;
    if (as_double) return false;
    int64_t v = 0;
    for (size_t k = digits; k < int_end; ++k) v = v * 10 + (s_[k] - '0');
    *integer = negative ? -v : v;
    return true;
  }

  bool Null() { return literal("null"); }

  // Any value, checked but not kept.
  bool Skip(int depth = 0) {
    ws();
    if (i_ >= s_.size() || depth > kMaxDepth) return false;
    switch (s_[i_]) {
      case '"':
        return String(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '{':
        ++i_;
        if (Eat('}')) return true;
        do {
          if (!String(nullptr) || !Eat(':') || !Skip(depth + 1)) return false;
        } while (Eat(','));
        return Eat('}');
      case '[':
        ++i_;
        if (Eat(']')) return true;
        do {
          if (!Skip(depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
      default:
        return Number(nullptr);
    }
  }

  // The members of an object, each handed to on_member(key) (the key decoded) with the cursor
  // on its value; the callback reads the value or refuses. An empty object is refused (nothing
  // to read fast).
  template <class F>
  bool Members(F&& on_member) {
    if (!Eat('{')) return false;
    std::string scratch;  // for a key with escapes
    std::string_view key;
    do {
      if (!View(&key, &scratch) || !Eat(':') || !on_member(key)) return false;
    } while (Eat(','));
    return Eat('}');
  }
  // The members after one already read, up to the end of the object, as Members does.
  template <class F>
  bool MoreMembers(F&& on_member) {
    std::string scratch;
    std::string_view key;
    while (Eat(',')) {
      if (!View(&key, &scratch) || !Eat(':') || !on_member(key)) return false;
    }
    return Eat('}');
  }

 private:
  void ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool run() {  // one or more digits
    const size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }
  bool literal(std::string_view word) {
    ws();
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= uint32_t(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

constexpr std::string_view kTextDelta = "response.output_text.delta";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where a non-negative integer of at most 18 digits with no leading zero that starts at s[i]
// ends, or npos.
size_t integerEnd(std::string_view s, size_t i) {
  if (i >= s.size() || !isDigit(s[i])) return std::string_view::npos;
  if (s[i] == '0') return i + 1 < s.size() && isDigit(s[i + 1]) ? std::string_view::npos : i + 1;
  const size_t from = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  // Longer ones may not fit an integer, nor a double (which the full parse then refuses).
  return i - from <= 18 ? i : std::string_view::npos;
}

// How many bytes a and b have the same from their start, of the first n.
size_t sameRun(const char* a, const char* b, size_t n) {
  size_t k = 0;
#if defined(__SSE2__)
  // Which of the 16 bytes from `at` on are the same, as bits.
  auto same16 = [&](size_t at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
  };
  for (; k + 16 <= n; k += 16) {
    if (const unsigned equal = same16(k); equal != 0xFFFF) {
      return k + static_cast<size_t>(__builtin_ctz(~equal));
    }
  }
  if (k < n && n >= 16) {  // the rest, as the last 16 bytes (those before k are the same)
    const size_t last = n - 16;
    const unsigned equal = same16(last) | ((1u << (k - last)) - 1);
    return equal != 0xFFFF ? last + static_cast<size_t>(__builtin_ctz(~equal)) : n;
  }
#endif
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

// Reads an event through its frame: the event's bytes are compared with the frame's, and where
// they differ, they must be those of a value of the frame, which is then read by its kind; the
// delta is read in any case (into `delta`). False when the event does not fit the frame.
bool readFramed(std::string_view data, std::string& scratch, const ResponsesFrame& frame,
                std::string_view& delta) {
  using Kind = ResponsesFrame::Value::Kind;
  const std::string_view bytes = frame.bytes;
  const auto& values = frame.values;
  Scanner sc(data);
  bool has_delta = false;
  size_t i = 0, j = 0, k = 0;  // in data, in the frame's bytes, the next value that may differ
  size_t delta_at = bytes.size();
  for (const auto& v : values) {
    if (v.kind == Kind::kDelta) delta_at = v.from;
  }
  for (;;) {
    // The same bytes, up to the delta while it is not read.
    const size_t until = has_delta ? bytes.size() : delta_at;
    const size_t n = std::min(data.size() - i, until - j);
    const size_t run = sameRun(data.data() + i, bytes.data() + j, n);
    // Where they differ (or end) lies a value: one that starts there, or one that started in the
    // run (its first bytes the same), or that ended just before (it goes on in the event).
    const size_t at = j + run;
    while (k < values.size() && values[k].to < at) ++k;
    if (k == values.size() || values[k].from > at || values[k].from < j) {
      if (run == n && j + run == bytes.size() && i + run == data.size() && has_delta) {
        return true;
      }
      return false;
    }
    const ResponsesFrame::Value& v = values[k++];
    i += v.from - j;
    if (v.kind == Kind::kInteger) {
      i = integerEnd(data, i);
      if (i == std::string_view::npos) return false;
    } else {
      if (i >= data.size() || data[i] != '"') return false;
      sc.Seek(i);
      if (v.kind == Kind::kDelta) {
        if (!sc.View(&delta, &scratch)) return false;
        has_delta = true;
      } else if (!sc.String(nullptr)) {
        return false;
      }
      i = sc.Pos();
    }
    j = v.to;
  }
}

}  // namespace

std::optional<std::string_view> ChatTextOnly(std::string_view data, std::string& scratch,
                                             ChatFrame* frame) {
  Scanner sc(data);
  if (frame != nullptr && !frame->prefix.empty() &&
      data.size() >= frame->prefix.size() + frame->suffix.size() + 2 &&
      data.starts_with(frame->prefix) && data.ends_with(frame->suffix)) {
    // Only the content string differs from a chunk read in full: reading the string is enough.
    std::string_view content;
    sc.Seek(frame->prefix.size());
    if (sc.View(&content, &scratch) && sc.Pos() == data.size() - frame->suffix.size()) {
      return content;
    }
    sc.Seek(0);
  }
  std::string_view text;
  size_t text_from = 0, text_to = 0;  // where choice 0's content string is, when it is one
  bool choices = false, first_choice = false;
  auto choice = [&] {
    int64_t index = 0;
    bool has_index = false, has_delta = false, has_text = false;
    std::string_view content;
    std::string decoded;  // the content when it has escapes
    size_t from = 0, to = 0;
    bool ok = sc.Members([&](std::string_view key) {
      if (key == "index") {
        if (has_index) return false;
        has_index = true;
        return sc.Number(&index);
      }
      if (key == "finish_reason") return sc.Null();
      if (key != "delta") return sc.Skip();
      if (has_delta) return false;
      has_delta = true;
      return sc.Members([&](std::string_view field) {
        if (field == "refusal") return sc.Null();
        if (field == "role") return sc.String(nullptr);
        if (field != "content" || has_text) return false;
        has_text = true;
        if (sc.Null()) return true;
        from = sc.Pos();
        if (!sc.View(&content, &decoded)) return false;
        to = sc.Pos();
        return true;
      });
    });
    if (!ok) return false;
    if (index != 0) return true;  // only the first choice is read
    if (first_choice) return false;
    first_choice = true;
    if (content.data() == decoded.data()) {
      scratch = std::move(decoded);
      content = scratch;
    }
    text = content;
    text_from = from;
    text_to = to;
    return true;
  };
  bool ok = sc.Members([&](std::string_view key) {
    if (key == "error" || key == "usage") return sc.Null();
    if (key != "choices") return sc.Skip();
    if (choices || !sc.Eat('[')) return false;
    choices = true;
    if (sc.Eat(']')) return true;
    do {
      if (!choice()) return false;
    } while (sc.Eat(','));
    return sc.Eat(']');
  });
  if (!ok || !choices || !sc.AtEnd()) return std::nullopt;
  if (frame != nullptr && text_to > 0) {
    frame->prefix.assign(data.substr(0, text_from));
    frame->suffix.assign(data.substr(text_to));
  }
  return text;
}

std::optional<std::string_view> ResponsesTextDelta(std::string_view data, std::string& scratch,
                                                   ResponsesFrame* frame) {
  using Kind = ResponsesFrame::Value::Kind;
  if (frame != nullptr && !frame->bytes.empty()) {
    if (std::string_view delta; readFramed(data, scratch, *frame, delta)) return delta;
  }
  Scanner sc(data);
  std::string_view type, delta;
  std::string type_scratch;
  bool has_type = false, has_delta = false;
  std::vector<ResponsesFrame::Value> values;
  bool ok = sc.Members([&](std::string_view key) {
    if (key == "type") {
      if (has_type) return false;
      has_type = true;
      return sc.View(&type, &type_scratch);
    }
    const char first = sc.Peek();
    const size_t from = sc.Pos();
    if (key == "delta") {
      if (has_delta) return false;
      has_delta = true;
      if (!sc.View(&delta, &scratch)) return false;
      values.push_back({from, sc.Pos(), Kind::kDelta});
      return true;
    }
    if (!sc.Skip()) return false;
    if (first == '"') {
      values.push_back({from, sc.Pos(), Kind::kString});
    } else if (integerEnd(data, from) == sc.Pos()) {
      values.push_back({from, sc.Pos(), Kind::kInteger});
    }
    return true;
  });
  if (!ok || !sc.AtEnd() || type != kTextDelta || !has_delta) return std::nullopt;
  if (frame != nullptr) {
    frame->bytes.assign(data);
    frame->values = std::move(values);
  }
  return delta;
}

bool ResponsesRepeats(std::string_view type) {
  if (!type.ends_with(".done")) return false;  // the usual delta costs one short compare
  static constexpr std::string_view kRepeats[] = {
      "response.output_text.done",
      "response.content_part.done",
      "response.function_call_arguments.done",
      "response.reasoning_text.done",
      "response.reasoning_summary_text.done",
      "response.reasoning_summary_part.done",
  };
  for (std::string_view r : kRepeats) {
    if (type == r) return true;
  }
  return false;
}

bool ResponsesIgnored(std::string_view data) {
  static constexpr std::string_view kHandled[] = {
      "response.output_text.delta",
      "response.refusal.delta",
      "response.reasoning_summary_text.delta",
      "response.reasoning_text.delta",
      "response.function_call_arguments.delta",
      "response.completed",
      "response.incomplete",
      "response.failed",
      "error",
  };
  Scanner sc(data);
  std::string_view type, item_type;
  std::string type_scratch, item_type_scratch;
  bool has_type = false, has_item = false, item_has_type = false;
  bool ok = sc.Members([&](std::string_view key) {
    if (key == "type") {
      if (has_type) return false;
      has_type = true;
      return sc.View(&type, &type_scratch);
    }
    if (key != "item") return sc.Skip();
    if (has_item) return false;
    has_item = true;
    return sc.Members([&](std::string_view field) {
      if (field != "type") return sc.Skip();
      if (item_has_type) return false;
      item_has_type = true;
      return sc.View(&item_type, &item_type_scratch);
    });
  });
  if (!ok || !sc.AtEnd() || type.empty()) return false;
  if (type == "response.output_item.added" || type == "response.output_item.done") {
    if (type == "response.output_item.done" && item_type == "reasoning") return false;
    return item_has_type && item_type != "function_call";
  }
  for (std::string_view h : kHandled) {
    if (type == h) return false;
  }
  return true;
}

std::optional<std::string> ResponsesWithoutOutput(std::string_view data) {
  Scanner sc(data);
  bool has_response = false, has_output = false;
  size_t from = 0, to = 0;  // where the output's value lies
  bool ok = sc.Members([&](std::string_view key) {
    if (key != "response") return sc.Skip();
    if (has_response) return false;
    has_response = true;
    return sc.Members([&](std::string_view field) {
      if (field != "output") return sc.Skip(1);
      if (has_output) return false;
      has_output = true;
      sc.Peek();  // past the white space
      from = sc.Pos();
      if (!sc.Skip(2)) return false;
      to = sc.Pos();
      return true;
    });
  });
  if (!ok || !sc.AtEnd() || !has_output) return std::nullopt;
  std::string out;
  out.reserve(data.size() - (to - from) + 2);
  out.append(data.substr(0, from)).append("[]").append(data.substr(to));
  return out;
}

}  // namespace kelpwing::llm::internal
