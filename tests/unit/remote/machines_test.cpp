// Targets and machine names, machines.json and peers.json byte for byte (and read back by the
// loader), the lookup of an address's machine part, peer naming at hello, and the outbox bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/address.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "remote/machines.hpp"
#include "runtime/load.hpp"
#include "support/temp_dir.hpp"

namespace zc::machines {
namespace {

// Id first, then name. Both count as taken names in the tests below.
const api::CoreInfo kMe{"c0ffee00c0ffee00", "larch"};

// An empty id or target is filled in from the name: machine(\"b\") has the target \"b\" and the id
// \"id-b\". The name is set first because the other defaults read it from m after the parameter
// has been moved away.
api::Machine machine(std::string name, std::string id = "", std::string target = "") {
  api::Machine m;
  m.name = std::move(name);
  m.target = target.empty() ? m.name : std::move(target);
  m.id = id.empty() ? "id-" + m.name : std::move(id);
  m.host = m.name;
  m.version = "0.1.0";
  return m;
}

// ---- targets ----------------------------------------------------------------------------------

TEST(NormalizeTarget, OnlyAHostWithANumericPortBecomesAUrl) {
  // The host part begins after the last \"@\" and the port after the first \":\" in it. Both sides
  // of that \":\" must be non-empty and the port all digits; otherwise the text comes back
  // unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ops@10.0.0.7:2222", "ssh://ops@10.0.0.7:2222"},
      {"box:22", "ssh://box:22"},
      {"a@b@host:1", "ssh://a@b@host:1"},  // the host is what follows the last "@"
      {"a:b@host:1", "ssh://a:b@host:1"},  // a ":" before the last "@" is not the port's
      {"ops@10.0.0.7", "ops@10.0.0.7"},
      {"kestrel", "kestrel"},
      {"ssh://ops@10.0.0.7:2222", "ssh://ops@10.0.0.7:2222"},
      {"ops@:2222", "ops@:2222"},           // ":" first in the host part
      {":2222", ":2222"},
      {"host:", "host:"},                   // nothing after the ":"
      {"host:22x", "host:22x"},             // not all digits
      {"host:2:2", "host:2:2"},             // a second ":" is not a digit
      {"[::1]:22", "[::1]:22"},             // the first ":" is inside the brackets
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_target(c.in), c.out) << c.in;
}

TEST(CheckTarget, SshTargetsThatSshCouldReadAsOptionsOrSplitAreRefused) {
  using namespace std::string_literals;
  const std::string ok[] = {"kestrel", "ops@10.0.0.7", "ssh://ops@10.0.0.7:2222", "a;b", "caf\xc3\xa9", "x-"};
  // A semicolon alone is accepted, so \"a;rm x\" in the list below is refused for its space. A
  // dash is a fault only at the start, where ssh would read an option.
  for (const std::string& t : ok) EXPECT_TRUE(check_target(t, false)) << t;
  // Some literals are split in two because a hex escape takes in each hex digit that follows, and
  // \"b\" is one. The s suffix keeps the text after the NUL, which a plain C string would lose.
  const std::string bad[] = {
      "",
      "-oProxyCommand=touch X",
      "-oProxyCommand=x",
      "-",
      "$(touch X)",
      "`touch X`",
      "a;rm x",
      "a b",
      "a\tb",
      "a\nb",
      "a\rb",
      "a\0b"s,
      "a\x7f",
      "a\xc2\x85" "b",   // NEL, a C1 control and white space
      "a\xc2\x9b" "b",   // CSI
      "a\xc2\xa0" "b",   // no-break space
      "a\xe3\x80\x80" "b",  // ideographic space
      "a\xe2\x80\xa8" "b",  // line separator
      "a\xff" "b",          // not UTF-8
  };
  for (const std::string& t : bad) {
    auto r = check_target(t, false);
    ASSERT_FALSE(r) << base::debug_quote(t);
    // The target is quoted with escapes in the message, so control characters and broken UTF-8
    // don't reach the terminal raw.
    EXPECT_EQ(r.error(), (RpcError{-32602, "invalid_params", "bad ssh target " + base::debug_quote(t),
                                   "see `zc schema`"}));
  }
}

TEST(CheckTarget, AViaCommandMustBeOneLine) {
  using namespace std::string_literals;
  // The via command is shell by design: what it says is the person's to say.
  const std::string ok[] = {"env X=1 sh -c", "ssh -p 2222 ops@box", "$(touch X)", "a;rm x", "-oProxyCommand=x"};
  // Texts refused as ssh targets, such as one with a leading dash or a space, pass with the via
  // flag set. Only an empty text, a line break or a NUL is refused.
  for (const std::string& t : ok) EXPECT_TRUE(check_target(t, true)) << t;
  const std::string bad[] = {"", "sh -c\n", "a\nb", "a\rb", "a\0b"s};
  for (const std::string& t : bad) {
    auto r = check_target(t, true);
    ASSERT_FALSE(r) << base::debug_quote(t);
    EXPECT_EQ(r.error(), (RpcError{-32602, "invalid_params",
                                   "bad command " + base::debug_quote(t) + ": one line, run by sh here",
                                   "see `zc schema`"}));
  }
  // The loop builds its expected text with debug_quote, so this literal is what pins down the
  // escaped form itself.
  EXPECT_EQ(check_target("a\nb", true).error().message, "bad command \"a\\nb\": one line, run by sh here");
}

// ---- names ------------------------------------------------------------------------------------

TEST(NameFromTarget, DerivesTheHostsFirstLabelOrTheWholeAddress) {
  // The name is the host's first label in lower case, cut to 32 characters, and dashes left at the
  // end by the cut are removed. With 31 characters before \"-----x\", the cut leaves one dash,
  // which goes. A text of exactly 32 that ends in \"--\" is not cut and keeps both.
  struct Case {
    const char* target;  // as given; normalised first, as machine.add does
    const char* name;
  } cases[] = {
      {"ops@10.0.0.7:2222", "10.0.0.7"},
      {"root@127.0.0.1:2200", "127.0.0.1"},
      {"Kestrel.Example.COM", "kestrel"},
      {"ops@Box", "box"},
      {"a@b@Host.lan", "host"},
      {"1.2.3", "1.2.3"},           // all pieces digits: kept whole
      {"1.2.x", "1"},               // not all digits: the first piece
      {"1..2", "1"},                // an empty piece: not an address
      {"ssh://u@Vps:22", "vps"},
      {"my_box.x", "my_box"},
      {"kestrel:", "kestrel"},      // kept as given, the part before ":" names it
      {"0123456789abcdefghijklmnopqrstuvwxyz.example", "0123456789abcdefghijklmnopqrstuv"},
      {"0123456789abcdefghijklmnopqrstu-----x", "0123456789abcdefghijklmnopqrstu"},
      {"0123456789abcdefghijklmnopqrst--", "0123456789abcdefghijklmnopqrst--"},  // not over 32: kept
  };
  for (const Case& c : cases) {
    auto r = name_from_target(std::nullopt, false, normalize_target(c.target), kMe, {});
    ASSERT_TRUE(r) << c.target << ": " << r.error().message;
    EXPECT_EQ(*r, c.name) << c.target;
  }
}

TEST(NameFromTarget, ATargetThatGivesNoValidNameNeedsOne) {
  const char* cases[] = {"t7.example", "t10", "_x.lan", ".lan", "caf\xc3\xa9.lan", "ops@:22", "a+b",
                         "a;b.lan", "q\"x", "$(touch", "`x`", "ops@x'y"};
  // A derived label that breaks the name rule is an error and is not repaired: \"t7.example\"
  // gives \"t7\", which is no valid name, and \"ops@:22\" has no host at all.
  for (const char* target : cases) {
    auto r = name_from_target(std::nullopt, false, target, kMe, {});
    ASSERT_FALSE(r) << target;
    // Unlike check_target's message, this one shows the target without quotes or escapes.
    EXPECT_EQ(r.error(), (RpcError{-32602, "invalid_params", std::string("can't make a name from ") + target,
                                   "give one with --name"}));
  }
  // A via command is never named after: the text is written as it is, unquoted.
  auto via = name_from_target(std::nullopt, true, "env \"A\" sh -c", kMe, {});
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error(),
            (RpcError{-32602, "invalid_params", "can't make a name from env \"A\" sh -c", "give one with --name"}));
}

TEST(NameFromTarget, ATakenDerivedNameGetsTheNextFreeSuffix) {
  std::vector<api::Machine> list;
  // The target stays the same while the list grows, so each round finds one more name taken and
  // moves on to the next number.
  for (const char* want : {"kestrel", "kestrel-2", "kestrel-3"}) {
    auto r = name_from_target(std::nullopt, false, "ops@Kestrel.lan", kMe, list);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want);
    // The returned name goes into the list, since name_from_target itself reserves nothing.
    list.push_back(machine(*r));
  }
  // A gap is filled: the first free candidate wins.
  list.erase(list.begin() + 1);
  // The list now holds kestrel and kestrel-3, so counting the entries or adding one to the highest
  // suffix would give the wrong answer.
  EXPECT_EQ(*name_from_target(std::nullopt, false, "kestrel", kMe, list), "kestrel-2");
  // This core's own name and id count as taken.
  EXPECT_EQ(*name_from_target(std::nullopt, false, "larch.lan", kMe, {}), "larch-2");
  EXPECT_EQ(*name_from_target(std::nullopt, false, "c0ffee00c0ffee00", kMe, {}), "c0ffee00c0ffee00-2");
}

// The base gives way to the suffix. \"-2\" leaves 30 characters and \"-10\" leaves 29, and dashes
// at the end of the cut base are removed before the suffix is added, so 28 letters and \"--bb\"
// become 28 letters and \"-2\".
TEST(NameFromTarget, TheBaseIsCutSoBaseAndSuffixFitIn32) {
  struct Case {
    std::string derived;
    // 1 means that only the derived name itself is taken, and the filling loop below does not run.
    int taken_up_to;  // the derived name and suffixes 2..taken_up_to are taken
    std::string want;
  } cases[] = {
      {std::string(32, 'a'), 1, std::string(30, 'a') + "-2"},
      {std::string(29, 'a') + "-bb", 1, std::string(29, 'a') + "-2"},  // cut at 30 ends in "-": stripped
      {std::string(28, 'a') + "--bb", 1, std::string(28, 'a') + "-2"},
      {std::string(32, 'a'), 9, std::string(29, 'a') + "-10"},
      {"short", 9, "short-10"},
  };
  for (const Case& c : cases) {
    std::vector<api::Machine> list{machine(c.derived)};
    // The function's own results fill the list. With 9 the loop adds the suffixes 2 to 9, so the
    // call after it is the first that needs two digits.
    for (int n = 2; n <= c.taken_up_to; ++n) {
      auto r = name_from_target(std::nullopt, false, c.derived, kMe, list);
      ASSERT_TRUE(r);
      list.push_back(machine(*r));
    }
    auto r = name_from_target(std::nullopt, false, c.derived, kMe, list);
    ASSERT_TRUE(r) << c.derived;
    EXPECT_EQ(*r, c.want) << c.derived;
    // Checks the limit apart from the expected text, so a wrong expectation can't hide a name that
    // is too long.
    EXPECT_LE(r->size(), 32u);
  }
}

TEST(NameFromTarget, AGivenNameIsUsedAsItIsWhenFree) {
  // The id differs from the name so that the two can be told apart when \"k1d\" is asked for
  // below.
  const std::vector<api::Machine> list{machine("kestrel", "k1d")};
  EXPECT_EQ(*name_from_target(std::string("box"), false, "whatever.lan", kMe, list), "box");
  // The target does not matter to a given name, not even a via command.
  EXPECT_EQ(*name_from_target(std::string("sbx"), true, "sh -c", kMe, list), "sbx");
  // A machine's id is not a name: it does not take the name.
  EXPECT_EQ(*name_from_target(std::string("k1d"), false, "x", kMe, list), "k1d");

  // A name the user gave is refused when taken and gets no suffix, unlike a derived one. The code
  // is -32000, since the name is well formed and only clashes with the present state.
  const auto taken = [](const char* n) {
    return RpcError{-32000, "name_taken", "\"" + std::string(n) + "\" is already a machine here",
                    "pick another with --name"};
  };
  // A machine's name, this core's name and this core's id, the three ways in which a given name
  // can be taken here.
  for (const char* n : {"kestrel", "larch", "c0ffee00c0ffee00"}) {
    auto r = name_from_target(std::string(n), false, "x", kMe, list);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), taken(n));
  }
  // The name rule comes before the taken check.
  for (const char* n : {"", "Kestrel", "t7", "-x", "a b", "$(touch X)", "`x`", "a;b", "\"q\"",
                        "123456789012345678901234567890123"}) {
    auto r = name_from_target(std::string(n), false, "x", kMe, list);
    ASSERT_FALSE(r) << n;
    // The error of check_name must come through unchanged. \"Kestrel\" is refused although it
    // would be lowered in a target, because a given name is not altered.
    EXPECT_EQ(r.error(), base::check_name(n).error()) << n;
  }
}

TEST(UnknownMachine, NamesEveryMachineInListOrder) {
  EXPECT_EQ(unknown_machine_error({}, "b"),
            (RpcError{-32000, "machine_unknown", "unknown machine \"b\"", "no machines yet: zc machine add <ssh-target>"}));
  // The names are out of alphabetical order on purpose, so a sorted hint would fail the check.
  const std::vector<api::Machine> list{machine("zeta"), machine("alpha"), machine("mid")};
  // The asked-for text is quoted with escapes, so its quote and backslash can't be mistaken for
  // the end of the message's own quotes.
  EXPECT_EQ(unknown_machine_error(list, "a\"b\\"),
            (RpcError{-32000, "machine_unknown", "unknown machine \"a\\\"b\\\\\"", "machines: zeta, alpha, mid"}));
}

// ---- machines.json ----------------------------------------------------------------------------

TEST(MachinesFile, EmptyListIsTwoCharacters) { EXPECT_EQ(machines_text({}), "[]"); }

TEST(MachinesFile, PrettyFormAllKeysInOrder) {
  // The two entries cover both values of each flag and both forms of the session: null when unset,
  // text when set. The key is written in either case.
  api::Machine a = machine("kestrel", "0a1b", "ssh://ops@10.0.0.7:2222");
  a.host = "kestrel.lan";
  // A quote, a backslash and a tab must be escaped in the file, while the accented host name set
  // below stays as raw UTF-8.
  api::Machine b = machine("sbx", "ff00", "env \"A=\\x\"\tsh -c");
  b.via = true;
  b.temporary = true;
  b.session = "work";
  b.host = "caf\xc3\xa9";
  b.version = "1.2.3";
  const std::string want =
      "[\n"
      "  {\n"
      "    \"name\": \"kestrel\",\n"
      "    \"target\": \"ssh://ops@10.0.0.7:2222\",\n"
      "    \"via\": false,\n"
      "    \"temporary\": false,\n"
      "    \"session\": null,\n"
      "    \"id\": \"0a1b\",\n"
      "    \"host\": \"kestrel.lan\",\n"
      "    \"version\": \"0.1.0\"\n"
      "  },\n"
      "  {\n"
      "    \"name\": \"sbx\",\n"
      "    \"target\": \"env \\\"A=\\\\x\\\"\\tsh -c\",\n"
      "    \"via\": true,\n"
      "    \"temporary\": true,\n"
      "    \"session\": \"work\",\n"
      "    \"id\": \"ff00\",\n"
      "    \"host\": \"caf\xc3\xa9\",\n"
      "    \"version\": \"1.2.3\"\n"
      "  }\n"
      "]";
  EXPECT_EQ(machines_text({a, b}), want);

  test::TempDir dir;
  save_machines(dir.path(), {a, b});
  // The file holds exactly the text of machines_text, with no newline after the last bracket.
  EXPECT_EQ(dir.read("machines.json"), want);
  // Reading the file back shows that the loader accepts what the writer makes and loses no field.
  auto back = runtime::load_machines(dir / "machines.json");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, (std::vector<api::Machine>{a, b}));
  // Saving an empty list overwrites the old entries with \"[]\"; it neither skips the write nor
  // removes the file.
  save_machines(dir.path(), {});
  EXPECT_EQ(dir.read("machines.json"), "[]");
}

TEST(MachinesFile, ReadingDefaultsAndRefusals) {
  test::TempDir dir;
  const std::string path = dir / "machines.json";
  // A file that does not exist is an empty list, not an error. A file that exists but is empty is
  // refused, as the last entry of the bad list shows.
  auto none = runtime::load_machines(path);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Only the five required keys are present. The flags default to false and the session to none.
  dir.write("machines.json", R"([{"name":"b","target":"t","id":"i","host":"h","version":"v"}])");
  auto min = runtime::load_machines(path);
  ASSERT_TRUE(min) << min.error().message;
  ASSERT_EQ(min->size(), 1u);
  EXPECT_FALSE((*min)[0].via);
  EXPECT_FALSE((*min)[0].temporary);
  EXPECT_EQ((*min)[0].session, std::nullopt);
  // A null session reads the same as a missing one, which the loader must allow because the writer
  // puts null for it.
  dir.write("machines.json", R"([{"name":"b","target":"t","session":null,"id":"i","host":"h","version":"v"},)"
                             R"({"name":"c","target":"u","session":"s","id":"j","host":"h","version":"v"}])");
  auto two = runtime::load_machines(path);
  ASSERT_TRUE(two) << two.error().message;
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].session, std::nullopt);
  EXPECT_EQ((*two)[1].name, "c");
  EXPECT_EQ((*two)[1].session, "s");

  // A wrong outer type, a wrong element, each required key left out in turn, a flag that is no
  // boolean, and text that is cut off or empty. One bad entry fails the whole load.
  const char* bad[] = {
      R"({})",
      R"([1])",
      R"([{"target":"t","id":"i","host":"h","version":"v"}])",
      R"([{"name":"b","id":"i","host":"h","version":"v"}])",
      R"([{"name":"b","target":"t","host":"h","version":"v"}])",
      R"([{"name":"b","target":"t","id":"i","version":"v"}])",
      R"([{"name":"b","target":"t","id":"i","host":"h"}])",
      R"([{"name":"b","target":"t","via":"yes","id":"i","host":"h","version":"v"}])",
      R"([)",
      "",
  };
  for (const char* text : bad) {
    dir.write("machines.json", text);
    auto r = runtime::load_machines(path);
    EXPECT_FALSE(r) << text;
    // EXPECT_FALSE does not end the test, and error() may be read only when there is one.
    if (!r) {
      EXPECT_TRUE(r.error().message.starts_with(path + ": ")) << r.error().message;
    }
  }
}

// save_machines returns nothing, so a caller can't see the failure, and the log line is its only
// trace. The writer and the logger are passed in, which lets the test choose the error and catch
// the line.
TEST(MachinesFile, AFailedSaveIsLoggedOnly) {
  std::vector<std::string> logged;
  std::string written_to;
  save_machines(
      "/state", {machine("b")},
      [&](const std::string& path, std::string_view) -> platform::SysResult<void> {
        // Recorded to check that the file name is joined to the state folder.
        written_to = path;
        return std::unexpected(platform::SysError(std::make_error_code(std::errc::no_space_on_device)));
      },
      [&](const std::string& line) { logged.push_back(line); });
  EXPECT_EQ(written_to, "/state/machines.json");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "core: cannot save machines: " +
                           platform::SysError(std::make_error_code(std::errc::no_space_on_device)).message());

  // A real failure: the state folder is gone.
  test::TempDir dir;
  logged.clear();
  save_machines(dir / "missing", {}, {}, [&](const std::string& line) { logged.push_back(line); });
  ASSERT_EQ(logged.size(), 1u);
  // Only the start is compared, because the rest is the system's own text for the real failure.
  EXPECT_TRUE(logged[0].starts_with("core: cannot save machines: ")) << logged[0];
}

TEST(MachineWriters, ViewsAndTheListKeepTheirKeyOrders) {
  api::Machine m = machine("b", "i");
  std::map<std::string, api::LinkState> links;
  // No link is known for this machine, so its state is connecting, and since_ms and why are left
  // out of the text, not written as null.
  EXPECT_EQ(json::write_compact(api::MachineListResult{{api::line_value(m, links)}}),
            R"({"machines":[{"name":"b","target":"b","via":false,"temporary":false,"session":null,"id":"i",)"
            R"("host":"b","version":"0.1.0","state":"connecting"}]})");
  m.session = "s";
  // line_value fills in the machine's fields and the state is then set by hand, so this part tests
  // the writer alone: the optional keys follow state in a fixed order.
  api::MachineView down = api::line_value(m, links);
  down.state = api::LinkKind::Unreachable;
  down.since_ms = 1700000000000;
  down.why = "Host key verification failed.";
  EXPECT_EQ(json::write_compact(down),
            R"({"name":"b","target":"b","via":false,"temporary":false,"session":"s","id":"i","host":"b",)"
            R"("version":"0.1.0","state":"unreachable","since_ms":1700000000000,)"
            R"("why":"Host key verification failed."})");
}

TEST(MachineWriters, TheLineIsFoundByCoreIdAndShowsOnlyItsOwnFacts) {
  const api::Machine m = machine("b", "core-b");
  using K = api::LinkKind;
  // The stored link has a time and a reason in each case. The view may pass on the time only for
  // the three failed kinds and the reason only for Unreachable, so stale facts don't show on a
  // working line.
  struct Case {
    K kind;
    std::optional<uint64_t> since;
    std::optional<std::string> why;
  } cases[] = {
      {K::Connecting, {}, {}},
      {K::Connected, {}, {}},
      {K::NeedsLogin, 5, {}},
      {K::NeedsUpdate, 5, {}},
      {K::Unreachable, 5, "gone"},
  };
  for (const Case& c : cases) {
    // The key is the core id, not the machine's name, which is why the two differ in this test.
    const std::map<std::string, api::LinkState> links{{"core-b", {c.kind, 5, "gone"}}};
    api::MachineView v = api::line_value(m, links);
    EXPECT_EQ(v.state, c.kind);
    EXPECT_EQ(v.since_ms, c.since);
    EXPECT_EQ(v.why, c.why);
  }
  // An entry under the machine's name is another machine's (a name is not a core id).
  const std::map<std::string, api::LinkState> by_name{{"b", {K::Unreachable, 5, "gone"}}};
  EXPECT_EQ(api::line_value(m, by_name).state, K::Connecting);
}

}  // namespace
}  // namespace zc::machines

namespace zc::remote {
namespace {

// The constant and helper of the same name above belong to another namespace and can't be seen
// from this one.
const api::CoreInfo kMe{"c0ffee00c0ffee00", "larch"};

// The id has no default here, because the lookups below depend on ids that clash with names.
api::Machine machine(std::string name, std::string id) {
  api::Machine m;
  m.name = std::move(name);
  m.target = m.name;
  m.id = std::move(id);
  return m;
}

// Uses this core's own name for calls_me, the value register_peer also stores when the other side
// gives none.
api::Peer peer(std::string name, std::vector<json::Value> outbox = {}) {
  return api::Peer{std::move(name), "larch", std::move(outbox)};
}

// ---- find_machine -----------------------------------------------------------------------------

TEST(FindMachine, HereThenMachinesInListOrderThenPeersInIdOrder) {
  // \"id-x\" is the name of the second machine and the id of the third, so looking it up shows
  // whether list order decides.
  const std::vector<api::Machine> list{machine("kestrel", "id-k"), machine("id-x", "id-y"), machine("other", "id-x")};
  // p1 shares its name with a machine, p2 and p3 share one name, and p4 is named like p2's id.
  // Each clash has a case below.
  const std::map<std::string, api::Peer> peers{
      {"p1", peer("kestrel")}, {"p2", peer("moth")}, {"p3", peer("moth")}, {"p4", peer("p2")}};
  struct Case {
    const char* text;
    Found want;
  } cases[] = {
      {"larch", Here{}},
      {"c0ffee00c0ffee00", Here{}},
      {"kestrel", list[0]},           // a machine's name before a peer's name
      {"id-k", list[0]},              // a machine's core id
      {"id-x", list[1]},              // the first in list order: a name here, an id further on
      {"id-y", list[1]},
      {"moth", PeerRef{"p2", "moth"}},  // the first peer in id order
      {"p3", PeerRef{"p3", "moth"}},
      {"p2", PeerRef{"p2", "moth"}},    // p2's core id comes before p4's name
  };
  for (const Case& c : cases) {
    auto r = find_machine(kMe, list, peers, c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // This core comes first even when a machine or peer carries its name.
  EXPECT_EQ(*find_machine(kMe, {machine("larch", "z")}, {{"q", peer("larch")}}, "larch"), Found(Here{}));

  auto unknown = find_machine(kMe, list, peers, "nope");
  ASSERT_FALSE(unknown);
  // The error is the same one the machine commands give, and it lists machines only. Peers are
  // left out of the hint although they can be looked up.
  EXPECT_EQ(unknown.error(), machines::unknown_machine_error(list, "nope"));
  EXPECT_EQ(unknown.error().hint, "machines: kestrel, id-x, other");
  // Four peers are known in this call, yet the hint says there are no machines, since only the
  // machine list counts for it.
  EXPECT_EQ(find_machine(kMe, {}, peers, "").error().hint, "no machines yet: zc machine add <ssh-target>");
}

// ---- peers.json -------------------------------------------------------------------------------

TEST(PeersFile, CompactFormInIdOrder) {
  EXPECT_EQ(peers_text({}), "{}");
  // Keys are set in the order in which the text must show them, because the writer keeps the order
  // of insertion.
  json::Value note = json::Value::object();
  note.set("jsonrpc", "2.0");
  note.set("method", "notes");
  json::Value params = json::Value::object();
  params.set("parent", "larch/t1");
  params.set("text", "done \"ok\"\n");
  note.set("params", params);
  // Entered as bb before aa, but the map sorts by core id and the file follows it. The bare 1 in
  // the outbox shows that a message is stored as any JSON value, whatever its shape.
  std::map<std::string, api::Peer> peers{
      {"bb", api::Peer{"moth", "larch", {note, json::Value(1)}}},
      {"aa", api::Peer{"caf\xc3\xa9", "k\"x", {}}},
  };
  // The accented letter stands in a plain literal of its own, because a raw string would not read
  // its hex escapes.
  const std::string want =
      R"({"aa":{"name":"caf)"
      "\xc3\xa9"
      R"(","calls_me":"k\"x","outbox":[]},"bb":{"name":"moth","calls_me":"larch","outbox":[)"
      R"({"jsonrpc":"2.0","method":"notes","params":{"parent":"larch/t1","text":"done \"ok\"\n"}},1]}})";
  EXPECT_EQ(peers_text(peers), want);

  test::TempDir dir;
  save_peers(dir.path(), peers);
  EXPECT_EQ(dir.read("peers.json"), want);
  auto back = runtime::load_peers(dir / "peers.json");
  ASSERT_TRUE(back) << back.error().message;
  // The waiting messages must survive the round trip too, as they are kept for a peer that returns
  // after a restart.
  EXPECT_EQ(*back, peers);
  save_peers(dir.path(), {});
  EXPECT_EQ(dir.read("peers.json"), "{}");
}

TEST(PeersFile, ReadingDefaultsAndRefusals) {
  test::TempDir dir;
  const std::string path = dir / "peers.json";
  auto none = runtime::load_peers(path);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The outbox may be missing and is then empty. name and calls_me are both required, as the
  // refusals below show.
  dir.write("peers.json", R"({"z":{"name":"a","calls_me":"b"}})");
  auto min = runtime::load_peers(path);
  ASSERT_TRUE(min) << min.error().message;
  EXPECT_EQ(*min, (std::map<std::string, api::Peer>{{"z", api::Peer{"a", "b", {}}}}));
  // A repeated core id: the later entry.
  dir.write("peers.json", R"({"z":{"name":"a","calls_me":"b"},"z":{"name":"c","calls_me":"d","outbox":[1]}})");
  auto twice = runtime::load_peers(path);
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(*twice, (std::map<std::string, api::Peer>{{"z", api::Peer{"c", "d", {json::Value(1)}}}}));

  // An outbox that is present must be an array; an object in its place fails the load and is not
  // taken as empty.
  for (const char* text : {R"([])", R"({"z":{"calls_me":"b"}})", R"({"z":{"name":"a"}})",
                           R"({"z":{"name":"a","calls_me":"b","outbox":{}}})", R"({"z":1})", "{"}) {
    dir.write("peers.json", text);
    EXPECT_FALSE(runtime::load_peers(path)) << text;
  }
}

TEST(PeersFile, AFailedSaveIsLoggedOnly) {
  std::vector<std::string> logged;
  const std::map<std::string, api::Peer> peers{{"a", peer("a")}};
  save_peers(
      "/state", peers,
      [&](const std::string& path, std::string_view bytes) -> platform::SysResult<void> {
        EXPECT_EQ(path, "/state/peers.json");
        // The writer must get the whole text in one call, the same bytes as peers_text gives.
        EXPECT_EQ(bytes, peers_text(peers));
        return std::unexpected(platform::SysError(std::make_error_code(std::errc::read_only_file_system)));
      },
      [&](const std::string& line) { logged.push_back(line); });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "core: cannot save peers: " +
                           platform::SysError(std::make_error_code(std::errc::read_only_file_system)).message());
}

// ---- registration -----------------------------------------------------------------------------

TEST(PeerName, TheHostNameMadeValidUnlessTaken) {
  const std::vector<api::Machine> list{machine("kestrel", "k")};
  const std::map<std::string, api::Peer> peers{{"id1", peer("moth")}};
  // The core is what the other side reports at hello, id first. The name is put in lower case,
  // characters that don't fit become dashes and those at the start are removed: \"$(touch X)\"
  // becomes \"touch-x-\".
  struct Case {
    api::CoreInfo core;
    const char* want;
  } cases[] = {
      {{"id2", "Wren"}, "wren"},
      {{"id2", "My Host!"}, "my-host-"},
      {{"id2", "__x"}, "x"},
      {{"id2", "t7"}, "local"},   // not valid even made over: the sanitiser's word
      {{"id2", "kestrel"}, "id2"},  // a machine's name
      {{"id2", "LARCH"}, "id2"},    // this core's name
      {{"id2", "moth"}, "id2"},     // another peer's name
      {{"id1", "moth"}, "moth"},    // its own name from before
      {{"id2", "$(touch X)"}, "touch-x-"},
  };
  // The clash is looked for after the name has been made valid, which is why \"LARCH\" meets this
  // core's \"larch\". A taken name gives way to the core id and gets no number.
  for (const Case& c : cases) EXPECT_EQ(peer_name(kMe, list, peers, c.core), c.want) << c.core.name;
}

TEST(RegisterPeer, TwoCoresWithOneHostNameAndAReturningPeer) {
  std::map<std::string, api::Peer> peers;
  // The last argument is the other side's name for this core. It is stored as calls_me, and
  // without it this core's own name is stored, as the second call shows.
  EXPECT_TRUE(register_peer(kMe, {}, peers, {"b2", "wren"}, std::string("kestrel")).empty());
  // \"wren\" already belongs to b2, so the second core is recorded under its id, a1.
  EXPECT_TRUE(register_peer(kMe, {}, peers, {"a1", "wren"}, std::nullopt).empty());
  EXPECT_EQ(peers, (std::map<std::string, api::Peer>{{"a1", api::Peer{"a1", "larch", {}}},
                                                     {"b2", api::Peer{"wren", "kestrel", {}}}}));

  // The first comes back under another name, with notes waiting: they are handed out in order and
  // the record keeps none.
  peers["b2"].outbox = {json::Value("one"), json::Value("two")};
  // This hello brings no name for this core, so calls_me goes back from \"kestrel\" to \"larch\";
  // the old value is not kept.
  auto out = register_peer(kMe, {}, peers, {"b2", "Moth"}, std::nullopt);
  // The messages are returned to the caller and removed in the same step, so a second hello can't
  // hand them out twice.
  EXPECT_EQ(out, (std::vector<json::Value>{json::Value("one"), json::Value("two")}));
  EXPECT_EQ(peers["b2"], (api::Peer{"moth", "larch", {}}));
  // Its old name is free now; the second takes it at its next hello.
  register_peer(kMe, {}, peers, {"a1", "wren"}, std::string("x"));
  EXPECT_EQ(peers["a1"], (api::Peer{"wren", "x", {}}));
}

// ---- outbox bound -----------------------------------------------------------------------------

TEST(Outbox, TheOldestIsDroppedPastACountOrSize) {
  std::vector<std::string> logged;
  const auto log = [&](const std::string& line) { logged.push_back(line); };
  std::vector<json::Value> box;
  // A thousand messages fit without a drop, so the limit itself is still allowed. The next push
  // removes message 0, which leaves 1 at the front.
  for (int i = 0; i < 1000; ++i) push_outbox(box, json::Value(i), "wren", log);
  EXPECT_TRUE(logged.empty());
  push_outbox(box, json::Value(1000), "wren", log);
  ASSERT_EQ(box.size(), 1000u);
  EXPECT_EQ(box.front(), json::Value(1));
  EXPECT_EQ(box.back(), json::Value(1000));
  EXPECT_EQ(logged, (std::vector<std::string>{"core: outbox for wren full: dropped a message"}));

  // Bytes: each string message is its text plus two quotes when written.
  box.clear();
  logged.clear();
  // Half the limit is 524288 bytes. The text is two shorter, because its quotes are counted, so
  // two such messages fill the outbox exactly.
  const std::string half(kOutboxMaxBytes / 2 - 2, 'a');
  push_outbox(box, json::Value(half), "b", log);
  push_outbox(box, json::Value(half), "b", log);
  EXPECT_EQ(box.size(), 2u);  // exactly 1 MiB
  EXPECT_TRUE(logged.empty());
  // Three more bytes, quotes included, pass the limit. Dropping the oldest half is enough, so the
  // other half and \"x\" remain and one line is logged.
  push_outbox(box, json::Value("x"), "b", log);
  EXPECT_EQ(box.size(), 2u);
  EXPECT_EQ(box.back(), json::Value("x"));
  EXPECT_EQ(logged.size(), 1u);

  // One message too big for any outbox: everything older goes, and then it goes too.
  logged.clear();
  // With its quotes the message is two bytes over the limit. The two older ones are dropped first
  // and then the message itself, which makes the three logged lines.
  push_outbox(box, json::Value(std::string(kOutboxMaxBytes, 'z')), "b", log);
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(logged.size(), 3u);
}

}  // namespace
}  // namespace zc::remote
