// The machine list of a real core: machine.add's refusals (nothing hostile ever runs, nothing is
// stored after a failed check), machines.json's bytes, and list, connect, rename and rm against a
// second real core.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/quote.hpp"
#include "e2e/framed_client.hpp"
#include "e2e/two_cores.hpp"
#include "json/json.hpp"
#include "wire/frame.hpp"

namespace zc::test {
namespace {

using namespace std::chrono_literals;

// Sends machine calls to core A and compares its replies with what it leaves outside: the text of
// machines.json, the targets logged by the fake ssh and the running line processes. A target goes
// to the fake ssh and so never connects, while a via command reaches core B or A itself. Expected
// values are JSON text, because at() keeps the quotes of a string and gives <absent> for a missing
// key; error_of() joins code, kind, message and hint into one string.
const std::string kSchemaHint = "\"see `zc schema`\"";

// A stand-in for ssh (ZC_SSH) that writes each target it is given on a line of its log and fails
// as ssh does for a host it cannot resolve.
struct MachineMethods : TwoCores {
  std::filesystem::path ssh_log() const { return env.root() / "ssh.log"; }
  std::filesystem::path marker() const { return env.root() / "X"; }

  void prepare() override {
    const auto fake = env.root() / "fake-ssh";
    // The script logs its first argument alone, through a quoted printf, so shell text in a target
    // is written down and not expanded. Exit code 255 is the one ssh uses for its own failures.
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << ssh_log().string()
                        << "\necho \"ssh: Could not resolve hostname $1: Name or service not known\" >&2\nexit 255\n";
    // A file made by ofstream has no execute bit, and without it the script could not be started.
    chmod(fake.c_str(), 0755);
    env.set("ZC_SSH", fake.string());
  }

  std::string machines_json() const {
    return read_file(env.state_dir() / "machines.json").value_or("<none>");
  }
  // A log that does not exist reads as empty, so an empty result means nothing was dialled.
  std::string ssh_targets() const { return read_file(ssh_log()).value_or(""); }

  // The via command of A's own core: a line through it reaches this very core.
  std::string via_to_a() {
    const auto bin = env.root() / "bin";
    std::filesystem::create_directories(bin);
    // create_symlink fails on an existing path, so a second call keeps the link already there.
    if (!std::filesystem::exists(bin / "zorvan-core")) std::filesystem::create_symlink(zc_binary(), bin / "zorvan-core");
    // Home, state, config, runtime folder and session are A's own, which is what makes the far end
    // resolve to A. It ends in sh -c so that the script to run can follow as one argument.
    return "env HOME=" + env.home().string() + " XDG_STATE_HOME=" + (env.root() / "state").string() +
           " XDG_CONFIG_HOME=" + (env.root() / "config").string() + " XDG_RUNTIME_DIR=" +
           (env.root() / "run").string() + " ZC_SESSION=" + env.session() + " PATH=" + bin.string() +
           ":/usr/bin:/bin sh -c";
  }

  // B's identity as its own core.json holds it.
  std::pair<std::string, std::string> b_identity() {
    // B has to be up before its core.json is read.
    b();
    const json::Value id = json_line(read_file(rig.state_dir() / "core.json").value_or("null"));
    return {id.find("id")->as_string(), id.find("name")->as_string()};
  }
};

TEST_F(MachineMethods, AddRefusesBadRequestsBeforeDiallingAndRunsNothingHostile) {
  const std::string x = marker().string();
  struct Case {
    std::string params;
    std::string error;  // code kind message hint
  };
  // These refusals share code, kind and hint, so a case spells out its message alone.
  const auto invalid = [&](const std::string& message) {
    return "-32602 \"invalid_params\" " + json_text(message) + " " + kSchemaHint;
  };
  // The cases cover neither or both ways in, a leading dash that ssh would read as an option,
  // empty text, targets holding a space, and a via of two lines. The quoted form of the bad text
  // is part of the expected message.
  const std::vector<Case> cases = {
      {"{}", invalid("give either target or via")},
      {R"({"name":"b"})", invalid("give either target or via")},
      {R"({"target":"host","via":"sh -c"})", invalid("give either target or via")},
      {R"({"target":"-oProxyCommand=x"})", invalid("bad ssh target " + base::debug_quote("-oProxyCommand=x"))},
      {R"({"target":""})", invalid("bad ssh target " + base::debug_quote(""))},
      {"{\"target\":" + json_text("$(touch " + x + ")") + "}",
       invalid("bad ssh target " + base::debug_quote("$(touch " + x + ")"))},
      {"{\"target\":" + json_text("a; touch " + x) + "}", invalid("bad ssh target " + base::debug_quote("a; touch " + x))},
      {"{\"target\":" + json_text("`touch " + x + "`") + "}",
       invalid("bad ssh target " + base::debug_quote("`touch " + x + "`"))},
      {"{\"via\":" + json_text("sh -c\ntouch " + x) + "}",
       invalid("bad command " + base::debug_quote("sh -c\ntouch " + x) + ": one line, run by sh here")},
      {"{\"via\":\"\"}", invalid("bad command \"\": one line, run by sh here")},
  };
  // The whole error is compared, so a changed code, message or hint fails, and the failing params
  // are printed.
  for (const Case& c : cases) EXPECT_EQ(error_of(a().call("machine.add", c.params)), c.error) << c.params;

  // Names and sessions follow the name rule whatever they hold.
  const std::vector<std::string> hostile_names = {"$(touch " + x + ")", "`touch${IFS}" + x + "`", "a;b", "it's", "T1",
                                                  "t1"};
  // Each text is tried as a name and as a session. The plain t1 is refused as well: it has the
  // form of a terminal's address, as in b/t1.
  for (const std::string& hostile : hostile_names) {
    json::Value by_name = a().call("machine.add", R"({"target":"host","name":)" + json_text(hostile) + "}");
    EXPECT_EQ(at(by_name, {"error", "data", "kind"}), "\"invalid_params\"") << hostile << json::write(by_name);
    json::Value by_session = a().call("machine.add", R"({"target":"host","session":)" + json_text(hostile) + "}");
    EXPECT_EQ(at(by_session, {"error", "data", "kind"}), "\"invalid_params\"") << hostile;
  }

  // Looked at after all the requests, so one dial by any of them would show here.
  EXPECT_EQ(ssh_targets(), "") << "a refused request dialled";
  EXPECT_EQ(machines_json(), "<none>");
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(MachineMethods, ShellTextInATargetReachesSshAsOneArgumentAndNothingElse) {
  const std::string x = marker().string();
  // ${IFS} stands in for the space that got similar targets refused in the test above. These pass
  // the target check, so what protects them is that no shell expands them on the way to ssh.
  const std::vector<std::string> targets = {"a;touch${IFS}" + x, "$(touch${IFS}" + x + ")", "`touch${IFS}" + x + "`",
                                            "it's\"q\"", "ops@10.0.0.7:2222"};
  std::string want;
  for (const std::string& t : targets) {
    // The name m can be used for each target because a failed add does not keep it; otherwise the
    // second one would be refused as taken.
    json::Value r = a().call("machine.add", R"({"target":)" + json_text(t) + R"(,"name":"m"})");
    EXPECT_EQ(at(r, {"error", "data", "kind"}), "\"unreachable\"") << t << ": " << json::write(r);
    want += (t == "ops@10.0.0.7:2222" ? "ssh://" + t : t) + "\n";
  }
  // One log line per target, in order, shows that each was dialled once and arrived whole as the
  // first argument.
  EXPECT_EQ(ssh_targets(), want);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  // A failed hello stores nothing and leaves no link behind.
  EXPECT_EQ(machines_json(), "<none>");
  // The list is asked for as well as the file, since a machine held in memory alone would not show
  // on disk.
  EXPECT_EQ(at(a().call("machine.list"), {"result"}), R"({"machines":[]})");
}

TEST_F(MachineMethods, AFailedHelloStoresNothingAndStartsNoLine) {
  const std::string before = machines_json();
  // B's folders, but no zorvan-core on its PATH.
  const std::string missing = rig.via_with_path("/usr/bin:/bin");
  // The via command itself works and only the program is missing, so the kind is zc_missing and
  // not unreachable.
  json::Value r = a().call("machine.add", R"({"via":)" + json_text(missing) + R"(,"name":"b"})");
  EXPECT_EQ(at(r, {"error", "data", "kind"}), "\"zc_missing\"") << json::write(r);
  EXPECT_EQ(machines_json(), before);
  EXPECT_EQ(at(a().call("machine.list"), {"result"}), R"({"machines":[]})");
  // A line's process is recognised by its argument: the via command followed by "$1".
  EXPECT_TRUE(with_argument(all_pids(), missing + " \"$1\"").empty());
  // Nothing dials it later either.
  std::this_thread::sleep_for(700ms);
  // The second look comes after a pause, so a retry started in the background would be caught.
  EXPECT_TRUE(with_argument(all_pids(), missing + " \"$1\"").empty());
}

TEST_F(MachineMethods, ThisCoreCannotAddItself) {
  // The command looks like any other way in, so the core can tell it is itself only from the
  // answer at the far end.
  const std::string self = via_to_a();
  json::Value r = a().call("machine.add", R"({"via":)" + json_text(self) + R"(,"name":"me"})");
  EXPECT_EQ(error_of(r), "-32602 \"invalid_params\" " + json_text(self + " is this core") +
                             " \"add another machine, or another --session\"");
  EXPECT_EQ(machines_json(), "<none>");
}

TEST_F(MachineMethods, AddStoresTheMachineAndItsFile) {
  json::Value added = add_b();
  auto [id, host] = b_identity();
  // Kept as JSON text with its quotes, so it goes into the expected strings without json_text().
  const std::string version = at(b().call("hello"), {"result", "version"});
  // Replies carry their keys in byte order; the file keeps the record's own order.
  const std::string head = R"({"host":)" + json_text(host) + R"(,"id":)" + json_text(id) + R"(,"name":"b","session":)" +
                           json_text(rig.session());
  // The profile is cut in two because a list entry has one more key, state, which sorts between
  // session and target. The list check below joins head, state and tail.
  const std::string tail = R"(,"target":)" + json_text(rig.via()) + R"(,"temporary":false,"version":)" + version +
                           R"(,"via":true})";
  const std::string profile = head + tail;
  EXPECT_EQ(at(added, {"result"}), profile);
  // The whole file is compared, so the two-space indent, the key order and the missing final
  // newline are all fixed by this test.
  EXPECT_EQ(machines_json(), "[\n  {\n    \"name\": \"b\",\n    \"target\": " + json_text(rig.via()) +
                                 ",\n    \"via\": true,\n    \"temporary\": false,\n    \"session\": " +
                                 json_text(rig.session()) + ",\n    \"id\": " + json_text(id) + ",\n    \"host\": " +
                                 json_text(host) + ",\n    \"version\": " + version + "\n  }\n]");
  EXPECT_EQ(at(a().call("machine.list"), {"result"}),
            R"({"machines":[)" + head + R"(,"state":"connected")" + tail + "]}");

  // The same core again: by the same way in, or by another (a copied disk), and under a taken name.
  EXPECT_EQ(error_of(a().call("machine.add", add_params("b2"))),
            "-32000 \"already_added\" \"that core is already added as b\" \"rename it: zc machine rename b <name>\"");
  // The same folders with /bin and /usr/bin swapped: the command text differs from the stored one,
  // yet the same core answers. That difference turns the plain "already added" message into the
  // one about a copy.
  const std::string other = rig.via_with_path(rig.bin().string() + ":/bin:/usr/bin");
  EXPECT_EQ(error_of(a().call("machine.add", R"({"via":)" + json_text(other) + R"(,"name":"b3"})")),
            "-32000 \"already_added\" " + json_text(other + " answers as b's core: it looks like a copy of b") +
                " \"on the copy, stop zc and delete its core.json in zc's state folder, then add it again\"");
  EXPECT_EQ(error_of(a().call("machine.add", add_params("b"))),
            R"(-32000 "name_taken" "\"b\" is already a machine here" "pick another with --name")");
  // A temporary machine shares the names of the stored ones. Its target would go to the fake ssh,
  // so the empty log shows that the name is checked before dialling.
  json::Value temp = a().call("machine.add", R"({"target":"box","name":"b","temporary":true})");
  EXPECT_EQ(at(temp, {"error", "data", "kind"}), "\"name_taken\"");
  EXPECT_EQ(ssh_targets(), "") << "a taken name dialled";
  EXPECT_EQ(at(a().call("machine.list"), {"result", "machines"}).find("\"b2\""), std::string::npos);
}

TEST_F(MachineMethods, TheListOutlivesARestartAndItsLinesComeBack) {
  add_b();
  const std::string file = machines_json();
  (void)a().raw(R"({"jsonrpc":"2.0","id":1,"method":"server.stop","params":{}})");
  // The old core must have exited before another is started on the same state folder.
  ASSERT_GE(a().wait_exit(std::chrono::seconds(20)), 0);
  // Once the old lines are gone, a connected state can come only from a line the new core made.
  EXPECT_TRUE(eventually([&] { return line_processes().empty(); }, 10s));
  // The same env means the same state folder, so the new core finds b in machines.json without
  // another add.
  core.emplace(env);
  EXPECT_TRUE(wait_state("b", "connected")) << state_of("b");
  EXPECT_EQ(machines_json(), file);
  EXPECT_EQ(at(a().call("machine.connect", R"({"machine":"b"})"), {"result", "state"}), "\"connected\"");
}

TEST_F(MachineMethods, ConnectReportsALineAndDialsOneThatIsDown) {
  // With no machines the hint tells how to add one; once b exists, the hint lists the names
  // instead, as the next refusal shows.
  EXPECT_EQ(error_of(a().call("machine.connect", R"({"machine":"b"})")),
            R"(-32000 "machine_unknown" "unknown machine \"b\"" "no machines yet: zc machine add <ssh-target>")");
  add_b();
  auto [id, host] = b_identity();
  // A machine is addressed by its name here, and its id is refused like any unknown name.
  EXPECT_EQ(error_of(a().call("machine.connect", R"({"machine":)" + json_text(id) + "}")),
            "-32000 \"machine_unknown\" " + json_text("unknown machine " + base::debug_quote(id)) + " \"machines: b\"");

  // Connected: answered at once, the line kept.
  const auto lines = line_processes();
  // Two empty lists would also compare equal below, so there has to be a line first.
  ASSERT_FALSE(lines.empty());
  json::Value up = a().call("machine.connect", R"({"machine":"b"})");
  EXPECT_EQ(at(up, {"result", "state"}), "\"connected\"") << json::write(up);
  EXPECT_EQ(at(up, {"result", "since_ms"}), "<absent>");
  // The same processes as before: connecting a machine that is up does not redial it.
  EXPECT_EQ(line_processes(), lines);

  // B loses its program and its core: the line fails, and connect reports why.
  std::filesystem::remove(rig.bin() / "zorvan-core");
  b_core.reset();
  rig.end_all();
  // Both states are ruled out because connecting may still turn into either result; the failure
  // has to have settled.
  ASSERT_TRUE(eventually([&] { return state_of("b") != "\"connected\"" && state_of("b") != "\"connecting\""; }, 30s))
      << state_of("b");
  json::Value down = a().call("machine.connect", R"({"machine":"b"})");
  EXPECT_NE(at(down, {"result", "state"}), "\"connected\"") << json::write(down);
  // since_ms comes with a line that is down, and was absent while it was up.
  EXPECT_NE(at(down, {"result", "since_ms"}), "<absent>") << json::write(down);
  EXPECT_EQ(at(down, {"result", "name"}), "\"b\"");

  // Back: connect dials now and reports it connected.
  std::filesystem::create_symlink(zc_binary(), rig.bin() / "zorvan-core");
  json::Value again = a().call("machine.connect", R"({"machine":"b"})");
  // Checked without waiting: the reply itself must carry the result of the dial, not a passing
  // connecting state.
  EXPECT_EQ(at(again, {"result", "state"}), "\"connected\"") << json::write(again);
}

TEST_F(MachineMethods, RenameChangesOnlyThisCoresName) {
  // Before b is added the rename fails on the machine, though the new name would be fine.
  EXPECT_EQ(at(a().call("machine.rename", R"({"machine":"b","new_name":"c"})"), {"error", "data", "kind"}),
            "\"machine_unknown\"");
  add_b();
  const std::string file_before = machines_json();
  // Same name: saved, answered, nothing else.
  json::Value same = a().call("machine.rename", R"({"machine":"b","new_name":"b"})");
  EXPECT_EQ(at(same, {"result", "name"}), "\"b\"") << json::write(same);
  EXPECT_EQ(machines_json(), file_before);

  // This is JSON text with its quotes, so it is pasted into the params as it stands. The core's
  // own name counts as taken, like that of a machine.
  const std::string own_name = at(a().call("hello"), {"result", "core", "name"});
  EXPECT_EQ(at(a().call("machine.rename", R"({"machine":"b","new_name":)" + own_name + "}"), {"error", "data", "kind"}),
            "\"name_taken\"");
  // A terminal-like name, a capital, a leading dash and an empty name each break the name rule.
  for (std::string_view bad : {"t3", "B", "-x", ""})
    EXPECT_EQ(at(a().call("machine.rename", R"({"machine":"b","new_name":)" + json_text(bad) + "}"),
                 {"error", "data", "kind"}),
              "\"invalid_params\"")
        << bad;

  json::Value renamed = a().call("machine.rename", R"({"machine":"b","new_name":"c"})");
  EXPECT_EQ(at(renamed, {"result", "name"}), "\"c\"") << json::write(renamed);
  EXPECT_EQ(at(renamed, {"result", "target"}), json_text(rig.via()));
  std::string want = file_before;
  // 11 is the length of "name": "b" with its quotes. Replacing just that leaves the other bytes to
  // be compared as they were, so a rename that touched another field would fail.
  want.replace(want.find("\"name\": \"b\""), 11, "\"name\": \"c\"");
  EXPECT_EQ(machines_json(), want);
  // The machine answers under its new name at once and is still connected, while the old name
  // finds nothing.
  EXPECT_EQ(state_of("c"), "\"connected\"");
  EXPECT_EQ(state_of("b"), "<absent>");
  EXPECT_EQ(at(a().call("machine.rm", R"({"machine":"b"})"), {"error", "data", "kind"}), "\"machine_unknown\"");
}

TEST_F(MachineMethods, RmTakesTheMirrorAndViewersButLeavesTheTerminalsRunning) {
  EXPECT_EQ(error_of(a().call("machine.rm", R"({"machine":"b"})")),
            R"(-32000 "machine_unknown" "unknown machine \"b\"" "no machines yet: zc machine add <ssh-target>")");
  add_b();
  for (int i = 0; i < 2; ++i)
    ASSERT_NE(b().call("terminal.run", R"({"argv":["sh","-c","echo up; exec sleep 600"]})").find("result"), nullptr);
  // A mirrors both.
  const auto mirrored = [&] {
    // Each subscribe reply carries a snapshot of the terminals, so repeating the call polls what A
    // mirrors.
    const std::string snapshot = at(a().call("events.subscribe"), {"result", "terminals"});
    return snapshot.find("\"b/t1\"") != std::string::npos && snapshot.find("\"b/t2\"") != std::string::npos;
  };
  // The mirror fills in after the add has been answered, so the removal must wait for both
  // terminals or there would be fewer events to count.
  ASSERT_TRUE(eventually(mirrored, 30s)) << at(a().call("events.subscribe"), {"result"});

  // A person watches b/t1 from A.
  FramedClient viewer(a());
  json::Value attached = viewer.call("terminal.attach", R"({"terminal":"b/t1","cols":80,"rows":24,"observe":true})");
  ASSERT_NE(attached.find("result"), nullptr) << json::write(attached);
  // Frames of the attached terminal carry this channel number, which is used below to find its
  // close.
  const auto channel = static_cast<uint32_t>(attached.find("result")->find("channel")->get_u64().value_or(0));

  // The events A publishes from here on.
  platform::Socket events = a().connect();
  // Subscribed before the removal so that no event is lost. Reading the reply here leaves only
  // notifications for the loops below.
  ASSERT_NE(ask_json(events, R"({"jsonrpc":"2.0","id":1,"method":"events.subscribe","params":{}})").find("result"),
            nullptr);

  // Both peer files are read just before the removal, so a later difference can be put down to it.
  const std::string b_peers = read_file(rig.state_dir() / "peers.json").value_or("<none>");
  const std::string a_peers = read_file(env.state_dir() / "peers.json").value_or("<none>");
  EXPECT_EQ(at(a().call("machine.rm", R"({"machine":"b"})"), {"result"}), R"({"removed":"b"})");
  // The file stays with an empty list; it is not deleted.
  EXPECT_EQ(machines_json(), "[]");
  EXPECT_EQ(at(a().call("machine.list"), {"result"}), R"({"machines":[]})");

  // One "removed" for each mirrored terminal, in address order.
  std::vector<std::string> removed;
  // Notifications of other types are skipped. Silence for 20 s fails the test with the number
  // found so far.
  while (removed.size() < 2) {
    auto line = next_line(events, 20s);
    ASSERT_TRUE(line) << "removed events: " << removed.size();
    json::Value note = json_line(*line);
    if (at(note, {"params", "type"}) == "\"removed\"") removed.push_back(at(note, {"params", "terminal"}));
  }
  // Reads on until a second passes with nothing new, so that a repeated or third removed event
  // would make the comparison fail.
  while (auto line = next_line(events, 1s))
    if (at(json_line(*line), {"params", "type"}) == "\"removed\"") removed.push_back(at(json_line(*line), {"params", "terminal"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"\"b/t1\"", "\"b/t2\""}));

  // The viewer's channel is closed.
  bool closed = false;
  // Output may still arrive before the close, so frames are read until a CLOSE comes or none
  // arrives for 20 s.
  while (!closed) {
    auto f = viewer.next_frame(channel, 20s);
    if (!f) break;
    closed = f->kind == uint8_t(wire::FrameKind::CLOSE);
  }
  EXPECT_TRUE(closed);

  // The line goes; B's terminals and the peer files stay as they were.
  EXPECT_TRUE(eventually([&] { return line_processes().empty(); }, 10s));
  // B is asked directly, since A no longer has a way to it.
  EXPECT_EQ(at(b().call("terminal.get", R"({"terminal":"t1"})"), {"result", "state"}), "\"live\"");
  EXPECT_EQ(at(b().call("terminal.get", R"({"terminal":"t2"})"), {"result", "state"}), "\"live\"");
  EXPECT_EQ(read_file(rig.state_dir() / "peers.json").value_or("<none>"), b_peers);
  EXPECT_EQ(read_file(env.state_dir() / "peers.json").value_or("<none>"), a_peers);
  // The address fails on its machine part, so a mirrored terminal cannot be reached once the
  // machine is gone.
  EXPECT_EQ(at(a().call("terminal.get", R"({"terminal":"b/t1"})"), {"error", "data", "kind"}), "\"machine_unknown\"");
}

}  // namespace
}  // namespace zc::test
