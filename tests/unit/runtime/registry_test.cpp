// terminals.json: the exact bytes written, the reading rules, and loading at start.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/terminal.hpp"
#include "support/temp_dir.hpp"

namespace zc::runtime {
namespace {

// The address is built from the id because loading refuses a record whose address and key
// disagree. For id 1 the fields match those of kTerm.
Terminal make(uint32_t id) {
  Terminal t;
  t.address = "t" + std::to_string(id);
  t.argv = {"sh"};
  t.cwd = "/";
  t.state = TerminalState::Live;
  t.created_ms = 1;
  t.screen = Screen::Exact;
  t.cols = 80;
  t.rows = 24;
  return t;
}

// Tests below edit copies of this text by searching for its cwd and its address, so those two
// pieces must keep this exact form.
const char* kTerm =
    R"({"address":"t1","labels":{},"argv":["sh"],"cwd":"/","state":"live","created_ms":1,"screen":"exact","cols":80,"rows":24})";

TEST(RegistryFile, ExactBytes) {
  std::string empty = serialize_registry(Registry{});
  EXPECT_EQ(empty, R"({"next_id":0,"holder":null,"terminals":{}})");
  EXPECT_EQ(empty.size(), 42u);

  Registry r;
  r.next_id = 11;
  // A quote and a line feed have to come out escaped, which the prefix check and the search for
  // raw whitespace below both cover.
  r.holder = "h\"1\n";
  // Inserted out of order on purpose. The file must list the ids as numbers, 2, 9, 10; sorted as
  // text, "10" would come first.
  for (uint32_t id : {2u, 10u, 9u}) r.terminals[id] = make(id);
  // The literal is split because a hex escape takes as many hex digits as follow: "\x01b" would be
  // the single character 0x1b.
  r.terminals[2].name = "a\x01" "b";
  std::string s = serialize_registry(r);
  EXPECT_EQ(s.substr(0, 59), R"({"next_id":11,"holder":"h\"1\n","terminals":{"2":{"address")");
  EXPECT_LT(s.find(R"("9":{)"), s.find(R"("10":{)"));
  // If "10" were missing, find would return npos, the largest value, and the order check above
  // would still pass; this line rules that out.
  EXPECT_NE(s.find(R"("10":{)"), std::string::npos);
  EXPECT_NE(s.find(R"("name":"a\u0001b")"), std::string::npos);
  EXPECT_EQ(s.find_first_of(" \n\t"), std::string::npos);
  auto back = parse_registry(s);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
}

TEST(RegistryFile, ReadRules) {
  // Columns count the bytes read so far. In the "t3" row the key's opening quote is byte 27, where
  // the error points; "-1" is reported after its two characters, at 29, and 4294967296 after its
  // ten, at 37. An object may leave out holder, order its fields freely and carry unknown ones,
  // but the array form needs its three elements.
  struct {
    std::string in;
    std::string expect;  // "!" + positioned error, or the registry written back
  } cases[] = {
      {"{\"next_id\":0,\"holder\":null,\"terminals\":{}}\n", R"({"next_id":0,"holder":null,"terminals":{}})"},
      {"", "!EOF while parsing a value at line 1 column 0"},
      {"   ", "!EOF while parsing a value at line 1 column 3"},
      {"[]", "!invalid length 0, expected struct Registry with 3 elements at line 1 column 2"},
      {R"([1,null])", "!invalid length 2, expected struct Registry with 3 elements at line 1 column 8"},
      {R"([1,null,{},2])", "!trailing characters at line 1 column 12"},
      {R"([4,"h",{}])", R"({"next_id":4,"holder":"h","terminals":{}})"},
      {R"({"next_id":1,"holder":null})", "!missing field `terminals` at line 1 column 27"},
      {R"({"terminals":{}})", "!missing field `next_id` at line 1 column 16"},
      {R"({"terminals":{},"next_id":5,"version":3})", R"({"next_id":5,"holder":null,"terminals":{}})"},
      {R"({"next_id":1,"next_id":2,"terminals":{}})", "!duplicate field `next_id` at line 1 column 22"},
      {R"({"next_id":-1,"terminals":{}})", "!invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"next_id":1,"terminals":null})", "!invalid type: null, expected a map at line 1 column 29"},
      {R"({"next_id":1,"terminals":{"t3":{}}})", "!invalid value: expected key to be a number in quotes at line 1 column 27"},
      {R"({"next_id":1,"terminals":{"-1":{}}})", "!invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {R"({"next_id":1,"terminals":{"4294967296":{}}})", "!invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"next_id":1,"terminals":{"3x":{}}})", "!invalid value: expected key to be a number in quotes at line 1 column 29"},
      {R"({"next_id":1,"terminals":{"1":{}}})", "!missing field `address` at line 1 column 32"},
      {R"({"next_id":1,"terminals":{}} x)", "!trailing characters at line 1 column 30"},
      {"5", "!invalid type: integer `5`, expected struct Registry at line 1 column 1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse_registry(c.in);
    // The mark sends a row to the error branch and is cut off before comparing. Other rows are
    // checked by writing the registry out again, so their expected text is in the writer's form,
    // not the input's.
    if (c.expect[0] == '!') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.expect.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(serialize_registry(*r), c.expect);
    }
  }
}

TEST(RegistryFile, RepeatedIdKeepsTheLaterRecord) {
  std::string second = kTerm;
  // The 9 is the length of the text being replaced, quotes included. Both records keep address t1
  // under key 3: parsing accepts that, and the check of address against key belongs to
  // load_registry.
  second.replace(second.find(R"("cwd":"/")"), 9, R"("cwd":"/x")");
  auto r = parse_registry(std::string(R"({"next_id":4,"terminals":{"3":)") + kTerm + R"(,"3":)" + second + "}}");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->terminals.size(), 1u);
  EXPECT_EQ(r->terminals.at(3).cwd, "/x");
}

TEST(RegistryFile, TakeId) {
  Registry r;
  // A new registry has next_id 0, yet the first id handed out is 1.
  EXPECT_EQ(r.take_id(), 1u);
  EXPECT_EQ(r.next_id, 2u);
  // At the top of the range take_id fails instead of wrapping round to ids already used.
  r.next_id = UINT32_MAX;
  auto e = r.take_id();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, "unavailable");
  EXPECT_EQ(e.error().message, "this core has used every terminal id");
  EXPECT_EQ(e.error().hint, "wipe its state to start over");
}

TEST(RegistryLoad, MissingBadAndStaleFiles) {
  test::TempDir dir;
  const std::string path = dir / "terminals.json";
  // A file that does not exist is a first start, not an error, and gives an empty registry.
  auto empty = load_registry(path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Registry{});

  const std::string bad = R"({"next_id":1,"terminals":{"t3":{}}})";
  test::write_file(path, bad);
  auto e = load_registry(path);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, path + ": invalid value: expected key to be a number in quotes at line 1 column 27");
  EXPECT_EQ(test::read_file(path), bad);  // left untouched
  // The refused file is not set aside under another name either.
  EXPECT_FALSE(std::filesystem::exists(path + ".bad"));

  // A record kept under another id's key.
  const std::string moved = std::string(R"({"next_id":2,"holder":null,"terminals":{"7":)") + kTerm + "}}";
  // This text parses; it is the comparison of key 7 with address t1 that refuses it.
  test::write_file(path, moved);
  e = load_registry(path);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, path + ": terminal 7 has address t1");
  EXPECT_EQ(test::read_file(path), moved);

  // A stale next_id is raised past the largest stored id.
  std::string seventh = kTerm;
  // The address has to agree with key 7, or the load would stop at the check above before next_id
  // is looked at.
  seventh.replace(seventh.find("\"t1\""), 4, "\"t7\"");
  test::write_file(path, std::string(R"({"next_id":2,"holder":null,"terminals":{"7":)") + seventh + "}}");
  auto r = load_registry(path);
  ASSERT_TRUE(r) << r.error().message;
  // Left at 2, next_id would in time reach 7 and hand out an id that is taken; the largest id plus
  // one is 8.
  EXPECT_EQ(r->next_id, 8u);
  test::write_file(path, std::string(R"({"next_id":4294967295,"holder":null,"terminals":{}})"));
  r = load_registry(path);
  ASSERT_TRUE(r);
  // The highest next_id survives loading as it is, so a core that has run out of ids stays that
  // way after a restart.
  EXPECT_FALSE(r->take_id());
}

}  // namespace
}  // namespace zc::runtime
