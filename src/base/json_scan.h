// A cursor over one JSON text that reads it without building a tree, for the hot paths that look
// at a few members of many small documents (stream events). It is strict: every reader returns
// false where the text is not what it can read for sure (malformed JSON, bad UTF-8, nesting past
// the limit), and the caller then gives up or falls back to base::ParseJson, which alone reports
// errors. Not for sharing between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelpwing::base {

class JsonScanner {
 public:
  // max_depth bounds the nesting Skip and Raw follow.
  explicit JsonScanner(std::string_view s, int max_depth = 64) : s_(s), max_depth_(max_depth) {}

  // Takes c after any white space.
  bool Eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Whether only white space is left.
  bool AtEnd() {
    ws();
    return i_ == s_.size();
  }

  // A string, decoded into *out when out is given; its UTF-8 must be well-formed.
  bool String(std::string* out);
  // A number; *integer gets its value when it is a plain integer of at most 18 digits, else the
  // number is refused when an integer is asked for.
  bool Number(int64_t* integer);
  bool Null() { return literal("null"); }
  // Any value, checked but not kept.
  bool Skip(int depth = 0);
  // Any value, checked, and its raw text (without the white space around it) in *raw.
  bool Raw(std::string_view* raw) {
    ws();
    const size_t from = i_;
    if (!Skip()) return false;
    *raw = s_.substr(from, i_ - from);
    return true;
  }

  // The members of an object, each handed to on_member(key) with the cursor on its value; the
  // callback reads the value or refuses. An empty object is refused (nothing to read).
  template <class F>
  bool Members(F&& on_member) {
    if (!Eat('{')) return false;
    std::string key;
    do {
      key.clear();
      if (!String(&key) || !Eat(':') || !on_member(key)) return false;
    } while (Eat(','));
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
  bool hex4(uint32_t& v);

  std::string_view s_;
  int max_depth_;
  size_t i_ = 0;
};

}  // namespace kelpwing::base
