// The event-parser reading of a findings line against the tree parser and the strict Telegram
// decoding it stands in for.
#include <gtest/gtest.h>

#include <random>

#include "base/json.h"
#include "desktop/socialimport/internal.h"

namespace kelpwing::socialimport {
namespace {

using base::Json;

// What the tree path makes of a line: the object with "members" as null, and the members as the
// strict decoding reads them (nullopt when it refuses them).
void expectSameAsTree(const std::string& text) {
  SCOPED_TRACE(text);
  RecordLine got;
  Json tree = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  ASSERT_EQ(ReadRecordLine(text, got), !tree.is_discarded());
  if (tree.is_discarded()) return;
  std::vector<grelkin::tg::Member> want;
  bool want_ok = true;
  if (tree.is_object() && tree.contains("members")) {
    want_ok = base::ReadList(tree, "members", want, grelkin::tg::DecodeMember);
    tree["members"] = nullptr;
  }
  EXPECT_EQ(got.object, tree);
  EXPECT_EQ(got.members_ok, want_ok);
  if (want_ok) {
    EXPECT_EQ(got.members, want);
  }
}

TEST(RecordLine, ReadsWhatTheTreeParserAndStrictDecodingRead) {
  const std::string lines[] = {
      R"({"channel":"@c","members":[{"user_id":"1","name":"Иван Иванов","username":"iv","phone":"",
          "is_bot":false,"is_premium":true,"is_admin":null,"role":"r","bio":"b"},null,{}],"status":"ok"})",
      R"({"members":null,"channel":"@c"})",
      R"({"members":[],"nested":{"members":[1,2],"a":[{"b":null}]}})",
      R"({"members":[{"name":5}]})",
      R"({"members":[{"is_bot":"yes"}]})",
      R"({"members":[{"bio":{"x":1}}]})",
      R"({"members":[{"role":[1]}]})",
      R"({"members":[[1]]})",
      R"({"members":[7]})",
      R"({"members":{"a":1}})",
      R"({"members":"all"})",
      // Repeated keys: the last one counts, as in the tree.
      R"({"members":[{"name":5,"name":"Пётр","extra":{"deep":[[{}]]},"is_bot":true,"is_bot":null}]})",
      R"({"members":[{"name":"Пётр","name":5}]})",
      R"({"members":[1],"members":[{"name":"a"}]})",
      R"({"members":[{"name":"a"}],"members":"x"})",
      R"({"a":1,"a":[2],"b":1.5,"c":-3,"d":18446744073709551615,"e":true})",
      R"([1,{"members":[5]}])",
      R"("text")",
      R"({"members":[{"name":"a"},]})",
      R"({"members":[{"name":"a"})",
      "{\"members\":[{\"name\":\"\xff\"}]}",
  };
  for (const auto& l : lines) expectSameAsTree(l);
}

TEST(RecordLine, MutatedLinesReadAsTheTreeReadsThem) {
  std::mt19937 rng(23);
  const std::string seed =
      R"({"channel":"@c","members":[{"user_id":"1","name":"a","is_bot":false},null],"total":2})";
  const std::string alphabet = "{}[]\",:0123456789nultrefa ";
  for (int i = 0; i < 3000; ++i) {
    std::string t = seed;
    for (int k = 1 + int(rng() % 3); k > 0; --k) {
      size_t pos = rng() % t.size();
      t[pos] = alphabet[rng() % alphabet.size()];
    }
    expectSameAsTree(t);
  }
}

// The nesting limit is kept while reading, in the members list as well as in the tree.
TEST(RecordLine, NestingBeyondTheLimitIsRefused) {
  auto nested = [](int depth, std::string_view prefix) {
    std::string s(prefix);
    for (int i = 0; i < depth; ++i) s += '[';
    for (int i = 0; i < depth; ++i) s += ']';
    return s + "}";
  };
  RecordLine out;
  int inner = base::kMaxJsonDepth - 1;  // the line's own object is one level
  EXPECT_TRUE(ReadRecordLine(nested(inner, R"({"a":)"), out));
  EXPECT_FALSE(ReadRecordLine(nested(inner + 1, R"({"a":)"), out));
  EXPECT_FALSE(ReadRecordLine(nested(inner + 1, R"({"members":)"), out));
  EXPECT_TRUE(base::TooDeep(nested(inner + 1, R"({"a":)")));
}

}  // namespace
}  // namespace kelpwing::socialimport
