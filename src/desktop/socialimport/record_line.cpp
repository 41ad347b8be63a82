// Reading one findings line with nlohmann's event (SAX) parser: the object is built as the tree
// parser would build it, but a top-level "members" list goes straight into tg::Member values, and
// a line nesting deeper than base::kMaxJsonDepth is refused.
#include <bitset>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/socialimport/internal.h"

namespace kelpwing::socialimport {

namespace {

using base::Json;
using grelkin::tg::Member;

// The member fields a Telegram result reads, each with the type it must have (or null).
enum Field { kUserID, kName, kUsername, kPhone, kRole, kBio, kIsBot, kIsPremium, kIsAdmin, kOther };
constexpr int kFields = kOther;

Field fieldOf(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kNames[] = {
      {"user_id", kUserID},   {"name", kName}, {"username", kUsername}, {"phone", kPhone},
      {"role", kRole},        {"bio", kBio},   {"is_bot", kIsBot},      {"is_premium", kIsPremium},
      {"is_admin", kIsAdmin},
  };
  for (const auto& [name, f] : kNames) {
    if (key == name) return f;
  }
  return kOther;
}

bool isText(Field f) { return f < kIsBot; }

std::string* textField(Member& m, Field f) {
  switch (f) {
    case kUserID:
      return &m.user_id;
    case kName:
      return &m.name;
    case kUsername:
      return &m.username;
    case kPhone:
      return &m.phone;
    case kRole:
      return &m.role;
    default:
      return &m.bio;
  }
}

bool* flagField(Member& m, Field f) {
  switch (f) {
    case kIsBot:
      return &m.is_bot;
    case kIsPremium:
      return &m.is_premium;
    default:
      return &m.is_admin;
  }
}

// The event handler nlohmann's sax_parse calls (the interface of nlohmann::json_sax).
class Reader {
 public:
  explicit Reader(RecordLine& out) : out_(out) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(Json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return scalar(v); }
  bool string(std::string& v) { return scalar(std::move(v)); }
  bool binary(Json::binary_t& v) { return scalar(std::move(v)); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (skip_ > 0) return true;
    if (state_ == kInMember) {
      field_ = fieldOf(k);
      return true;
    }
    Json* top = stack_.back();
    // A "members" key of the line itself: its list is read into members, a null stands in.
    members_next_ = stack_.size() == 1 && k == "members";
    slot_ = &(*top)[std::move(k)];
    if (members_next_) {
      *slot_ = nullptr;
      out_.members.clear();
      out_.members_ok = true;  // the last "members" of the line counts, as in a tree
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum State { kTree, kInList, kInMember };

  // A value: in the tree, in the member list (only null items are allowed) or in a member.
  template <typename V>
  bool scalar(V&& v) {
    if (skip_ > 0) return true;
    if (members_next_) {  // "members" that is not a list: only null is allowed
      members_next_ = false;
      if constexpr (!std::is_same_v<std::decay_t<V>, std::nullptr_t>) out_.members_ok = false;
      return true;
    }
    if (state_ == kInList) {
      if constexpr (std::is_same_v<std::decay_t<V>, std::nullptr_t>) {
        out_.members.emplace_back();
      } else {
        out_.members_ok = false;
      }
      return true;
    }
    if (state_ == kInMember) {
      setField(std::forward<V>(v));
      return true;
    }
    place(Json(std::forward<V>(v)));
    return true;
  }

  template <typename V>
  void setField(V&& v) {
    if (field_ == kOther) return;
    using T = std::decay_t<V>;
    Member& m = out_.members.back();
    bool ok = true;
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      // Null leaves the field as a member without it would have it.
      if (isText(field_)) {
        textField(m, field_)->clear();
      } else {
        *flagField(m, field_) = false;
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      ok = isText(field_);
      if (ok) *textField(m, field_) = std::move(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      ok = !isText(field_);
      if (ok) *flagField(m, field_) = v;
    } else {
      ok = false;
    }
    bad_.set(size_t(field_), !ok);
  }

  bool open(Json container) {
    if (++depth_ > base::kMaxJsonDepth)
      return false;  // refused like base::TooDeep, in the same pass
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (members_next_) {
      members_next_ = false;
      if (container.is_array()) {
        state_ = kInList;
      } else {
        out_.members_ok = false;
        skip_ = 1;
      }
      return true;
    }
    if (state_ == kInList) {
      if (container.is_object()) {
        state_ = kInMember;
        out_.members.emplace_back();
        bad_.reset();
      } else {
        out_.members_ok = false;
        skip_ = 1;
      }
      return true;
    }
    if (state_ == kInMember) {  // a list or object as a member's field
      if (field_ != kOther) bad_.set(size_t(field_));
      skip_ = 1;
      return true;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (state_ == kInMember) {
      if (bad_.any()) out_.members_ok = false;
      state_ = kInList;
    } else if (state_ == kInList) {
      state_ = kTree;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  // Puts a value where the tree expects the next one and returns where it now is.
  Json* place(Json v) {
    if (stack_.empty()) {
      out_.object = std::move(v);
      return &out_.object;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  RecordLine& out_;
  std::vector<Json*> stack_;  // the open containers of the tree
  Json* slot_ = nullptr;      // the member the last key named
  State state_ = kTree;
  bool members_next_ = false;  // the next value is the line's "members"
  int skip_ = 0;               // depth inside a value that is not kept
  int depth_ = 0;              // containers open around the next value
  Field field_ = kOther;       // the member field the last key named
  std::bitset<kFields> bad_;   // fields of the current member with a value of the wrong type
};

}  // namespace

bool ReadRecordLine(std::string_view text, RecordLine& out) {
  out.object = nullptr;
  out.members.clear();  // keeps its room for the next line's list
  out.members_ok = true;
  Reader reader(out);
  return Json::sax_parse(text, &reader);
}

}  // namespace kelpwing::socialimport
