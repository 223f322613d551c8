// The machine methods against a machine list held in memory: what list shows, what a rename and a
// removal change, publish and save. Adding and dialling need a real second core (end to end).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/cancellation_signal.hpp>

#include <string>
#include <vector>

#include "remote/link.hpp"
#include "remote/machines.hpp"
#include "support/temp_dir.hpp"
#include "unit/server/server_fixture.hpp"

namespace zc::test {
namespace {

json::Value parse(std::string_view s) { return *json::parse(s); }

// Every field gets a different text: "b" with "id-b" has the target "ops@b" and the host "h-b". A
// lookup or an answer that uses the wrong field therefore shows.
api::Machine machine(std::string name, std::string id) {
  api::Machine m;
  m.name = std::move(name);
  m.target = "ops@" + m.name;
  m.id = std::move(id);
  m.host = "h-" + m.name;
  m.version = "0.1.18";
  return m;
}

// Two machines cover the two sides of most cases: "b" is connected, mirrors two terminals and has
// a supervisor task, while "c" is unreachable and has neither terminals nor a task.
struct MachineMethods : ServerFixture {
  runtime::QueueReceiver<json::Value> events;
  bool aborted = false;

  void SetUp() override {
    ServerFixture::SetUp();
    auto s = rt->lock();
    s->machines = {machine("b", "id-b"), machine("c", "id-c")};
    // The mirror is keyed by machine id first, then by an address that begins with the machine's
    // name. A rename must therefore rewrite the inner keys and can leave the outer one.
    s->remote_terminals["id-b"]["b/t1"] = parse(R"({"address":"b/t1","state":"live","labels":{}})");
    s->remote_terminals["id-b"]["b/t2"] = parse(R"({"address":"b/t2","state":"finished","labels":{}})");
    auto& r = remote::state(*s);
    r.links["id-b"] = remote::Connected{};
    r.links["id-c"] = remote::Unreachable{"cannot reach ops@c: no route", 1234};
    // Stands in for the supervisor: the handler runs when the task's signal is emitted, and only a
    // terminal cancellation sets the flag.
    r.tasks["id-b"].signal->slot().assign([this](asio::cancellation_type t) {
      aborted = (t & asio::cancellation_type::terminal) != asio::cancellation_type::none;
    });
    s.unlock();
    // Subscribing comes after the state is filled in, so `published()` sees only what the tested
    // calls send.
    events = subscribe();
  }

  // The type and terminal of every event published since the last look.
  std::string published() {
    // Drains the queue without waiting, so an event counts only if it was queued before the call
    // under test returned. An empty string means nothing was published.
    std::string out;
    while (auto e = events.try_receive()) out += text(e->find("type")) + " " + text(e->find("terminal")) + "; ";
    return out;
  }

  std::string file() { return read_file_text(rt->paths.state_dir + "/machines.json"); }

  static std::string read_file_text(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "<none>";
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  // Puts all four parts of an error into one line: code, kind, message, then the hint after a bar.
  // A call that succeeds gives "answered" and its result, so a failed comparison shows what came
  // back.
  std::string error(std::string_view method, std::string_view params) {
    auto r = dispatch(method, parse(params));
    if (r) return "answered " + json::write(*r);
    return std::to_string(r.error().code) + " " + r.error().kind + " " + r.error().message + " | " + r.error().hint;
  }
};

TEST_F(MachineMethods, ListShowsEachMachineWithItsLine) {
  auto r = dispatch("machine.list", json::Value());
  ASSERT_TRUE(r) << r.error().message;
  // The line's state is merged into the machine's object. A connected line adds only `state`; an
  // unreachable one also adds `since_ms` and `why`. Keys are written in alphabetical order, which
  // is why `since_ms` stands between `session` and `state`.
  EXPECT_EQ(json::write(*r),
            R"({"machines":[)"
            R"({"host":"h-b","id":"id-b","name":"b","session":null,"state":"connected","target":"ops@b","temporary":false,"version":"0.1.18","via":false},)"
            R"({"host":"h-c","id":"id-c","name":"c","session":null,"since_ms":1234,"state":"unreachable","target":"ops@c","temporary":false,"version":"0.1.18","via":false,"why":"cannot reach ops@c: no route"}]})");
  {
    auto s = rt->lock();
    // A machine with no entry in `links` is shown as "connecting".
    remote::state(*s).links.erase("id-c");
  }
  // The searched text runs from `session` straight to `state`, so it also proves that no
  // `since_ms` is left from the erased line.
  EXPECT_NE(json::write(*dispatch("machine.list", parse("{}"))).find(R"("name":"c","session":null,"state":"connecting","target")"),
            std::string::npos);
  rt->lock()->machines.clear();
  EXPECT_EQ(json::write(*dispatch("machine.list", json::Value())), R"({"machines":[]})");
}

TEST_F(MachineMethods, MachinesAreFoundByNameOnly) {
  struct Case {
    const char* method;
    const char* params;
  };
  // Tries the id, the host, the target and the name in another letter case; each must be unknown,
  // and the hint must list the names that would work.
  for (Case c : {Case{"machine.connect", R"({"machine":"id-b"})"}, Case{"machine.rename", R"({"machine":"h-b","new_name":"x"})"},
                 Case{"machine.rm", R"({"machine":"ops@b"})"}, Case{"machine.rm", R"({"machine":"B"})"}}) {
    const std::string given = text(parse(c.params).find("machine"));
    EXPECT_EQ(error(c.method, c.params), "-32000 machine_unknown unknown machine \"" + given + "\" | machines: b, c")
        << c.method;
  }
  // Refused calls leave no trace: no event, and no machine file.
  EXPECT_EQ(published(), "");
  EXPECT_EQ(file(), "<none>");
}

TEST_F(MachineMethods, ConnectReportsAConnectedLineWithoutDialling) {
  auto r = dispatch("machine.connect", parse(R"({"machine":"b"})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text(r->find("state")), "connected");
  EXPECT_EQ(text(r->find("name")), "b");
  // Replacing the supervisor would cancel the old task, and the handler set in SetUp would then
  // have raised the flag.
  EXPECT_FALSE(aborted) << "the running supervisor was replaced";
}

TEST_F(MachineMethods, RenameMovesTheMirrorAndSaves) {
  // Taken or invalid names change nothing.
  EXPECT_EQ(error("machine.rename", R"({"machine":"b","new_name":"c"})"),
            "-32000 name_taken \"c\" is already a machine here | pick another with --name");
  EXPECT_EQ(error("machine.rename", R"({"machine":"b","new_name":"core"})"),
            "-32000 name_taken \"core\" is already a machine here | pick another with --name");
  // The first 22 characters are the code, the kind and the space after it, so the wording of the
  // message is left open here.
  EXPECT_EQ(error("machine.rename", R"({"machine":"b","new_name":"t9"})").substr(0, 22), "-32602 invalid_params ");
  EXPECT_EQ(published(), "");
  EXPECT_EQ(file(), "<none>");

  // The same name: saved, nothing published.
  auto same = dispatch("machine.rename", parse(R"({"machine":"b","new_name":"b"})"));
  ASSERT_TRUE(same);
  EXPECT_EQ(text(same->find("name")), "b");
  EXPECT_EQ(published(), "");
  // The save is compared with the serializer's text for the list in memory, so the file and the
  // state must agree.
  EXPECT_EQ(file(), machines::machines_text(rt->lock()->machines));

  auto renamed = dispatch("machine.rename", parse(R"({"machine":"b","new_name":"kestrel"})"));
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(json::write(*renamed),
            R"({"host":"h-b","id":"id-b","name":"kestrel","session":null,"target":"ops@b","temporary":false,"version":"0.1.18","via":false})");
  // Clients know a terminal by its address, so a rename reaches them as removals under the old
  // name and then creations under the new one, with all removals first.
  EXPECT_EQ(published(), "removed b/t1; removed b/t2; created kestrel/t1; created kestrel/t2; ");
  // Held to the end of the test, so the checks below read the state through `s` instead of locking
  // again; `file()` needs no lock.
  auto s = rt->lock();
  // The machine is renamed in place and keeps its position in the list.
  EXPECT_EQ(s->machines[0].name, "kestrel");
  EXPECT_EQ(s->machines[1].name, "c");
  // The outer key is still the id; only the address inside it has changed.
  EXPECT_EQ(s->remote_terminals["id-b"].count("kestrel/t1"), 1u);
  EXPECT_TRUE(std::holds_alternative<remote::Connected>(remote::state(*s).links["id-b"])) << "the link is kept";
  EXPECT_FALSE(aborted);
  EXPECT_EQ(file(), machines::machines_text(s->machines));
  EXPECT_NE(file().find("\"name\": \"kestrel\""), std::string::npos);
}

TEST_F(MachineMethods, RmTakesDownTheMirrorAndTheLine) {
  auto r = dispatch("machine.rm", parse(R"({"machine":"b"})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::write(*r), R"({"removed":"b"})");
  EXPECT_EQ(published(), "removed b/t1; removed b/t2; ");
  // Erasing the records alone is not enough: the running task must be cancelled as well.
  EXPECT_TRUE(aborted) << "the supervisor still runs";
  {
    auto s = rt->lock();
    ASSERT_EQ(s->machines.size(), 1u);
    EXPECT_EQ(s->machines[0].name, "c");
    // Everything kept under the id must go: mirror, link and task. The other machine's link must
    // stay.
    EXPECT_EQ(s->remote_terminals.count("id-b"), 0u);
    EXPECT_EQ(remote::state(*s).links.count("id-b"), 0u);
    EXPECT_EQ(remote::state(*s).tasks.count("id-b"), 0u);
    EXPECT_EQ(remote::state(*s).links.count("id-c"), 1u);
  }
  // The saved file is indented by two spaces and keeps its own field order, `name` first, unlike
  // the alphabetical answers. It holds no line state.
  EXPECT_EQ(file(), "[\n  {\n    \"name\": \"c\",\n    \"target\": \"ops@c\",\n    \"via\": false,\n    \"temporary\": false,\n"
                    "    \"session\": null,\n    \"id\": \"id-c\",\n    \"host\": \"h-c\",\n    \"version\": \"0.1.18\"\n  }\n]");

  // The last one: an empty list, and no events for a machine that mirrored nothing.
  ASSERT_TRUE(dispatch("machine.rm", parse(R"({"machine":"c"})")));
  EXPECT_EQ(published(), "");
  // Removing the last machine writes an empty array; the file is not deleted.
  EXPECT_EQ(file(), "[]");
  // With no machine left to name, the hint tells how to add one instead of listing names.
  EXPECT_EQ(error("machine.rm", R"({"machine":"c"})"),
            "-32000 machine_unknown unknown machine \"c\" | no machines yet: zc machine add <ssh-target>");
}

TEST_F(MachineMethods, AddRefusesBeforeItDials) {
  struct Case {
    const char* params;
    const char* error;
  };
  // Each case must fail on its params or on the machine list alone. Neither or both of `target`
  // and `via` is refused, as is a target with a leading dash, which ssh would read as an option. A
  // `via` command must be one line, and one that yields no name needs an explicit name. Taken
  // names include this core's own id, not just the machines in the list.
  const Case cases[] = {
      {"{}", "-32602 invalid_params give either target or via | see `zc schema`"},
      {R"({"target":"x","via":"y"})", "-32602 invalid_params give either target or via | see `zc schema`"},
      {R"({"target":"-oProxyCommand=x"})", "-32602 invalid_params bad ssh target \"-oProxyCommand=x\" | see `zc schema`"},
      {R"({"via":"a\rb","name":"v"})", "-32602 invalid_params bad command \"a\\rb\": one line, run by sh here | see `zc schema`"},
      {R"({"via":"sh -c"})", "-32602 invalid_params can't make a name from sh -c | give one with --name"},
      {R"({"target":"ops@b:22","name":"c"})", "-32000 name_taken \"c\" is already a machine here | pick another with --name"},
      {R"({"target":"ops@b","name":"core-id"})", "-32000 name_taken \"core-id\" is already a machine here | pick another with --name"},
  };
  for (const Case& c : cases) EXPECT_EQ(error("machine.add", c.params), c.error) << c.params;
  // The first literal needs the delimiter `x`, because its JSON contains a parenthesis followed by
  // a quote, which would end a plain raw string.
  for (const char* p : {R"x({"target":"x","session":"$(touch y)"})x", R"({"target":"x","name":"a;b"})"})
    EXPECT_EQ(error("machine.add", p).substr(0, 22), "-32602 invalid_params ") << p;
  // Still the two machines from SetUp, and nothing saved.
  EXPECT_EQ(rt->lock()->machines.size(), 2u);
  EXPECT_EQ(file(), "<none>");
}

}  // namespace
}  // namespace zc::test
