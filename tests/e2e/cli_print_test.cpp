// zc ls, get, kill, rm, label, keep and templates as a person and a script see them: the real
// client against a real core (texts on a pty, JSON through a pipe), and against a fake core that
// records the params each command sends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "e2e/cli_fixture.hpp"

namespace zc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Splits at each newline. The newline that ends the text adds no empty entry, so "a\nb\n" gives
// two lines and empty text gives none, while a blank line in the middle is kept as an empty
// string. The exact line counts in the tests below rest on this.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then passes the size and
    // the loop ends.
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The text without its style sequences.
std::string plain(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      // Leaves i on the closing 'm', which the loop's own ++i then steps over. Only sequences that
      // end in 'm' (colours and styles) are handled; another kind would swallow text up to the
      // next 'm'.
      i = s.find('m', i);
      // An unfinished sequence drops the rest. Without this break ++i would wrap npos round to 0
      // and the loop would start over without end.
      if (i == std::string_view::npos) break;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Characters of the text without its style sequences.
size_t width_of(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : plain(s)) n += (c & 0xC0) != 0x80;
  return n;
}

const Tty kWide{160, 40};

// Both helpers talk to the core directly, not through zc, so the set-up of a test does not depend
// on the commands it checks.
struct CliPrint : CliWithCore {

  // A live terminal running `sleep`, started in the background; its address.
  std::string start(std::string_view extra = "") {
    // extra is pasted in as raw JSON members after argv, so it must be empty or begin with a
    // comma: `,"name":"api"` gives {"argv":["sleep","600"],"name":"api"}.
    const std::string params = R"({"argv":["sleep","600"])" + std::string(extra) + "}";
    json::Value r = core->call("terminal.run", params);
    const json::Value* address = r.find("result") ? r.find("result")->find("address") : nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void. A failed start is reported here and the caller goes on with an empty address.
    EXPECT_TRUE(address && address->is_string()) << json::write(r);
    return address && address->is_string() ? address->as_string() : "";
  }

  // A terminal whose program has already exited with `code`.
  std::string finished(int code) {
    json::Value r = core->call("terminal.run", R"({"argv":["sh","-c","exit )" + std::to_string(code) +
                                                   R"("],"wait":true,"timeout":60})");
    // at() gives JSON text, so the address keeps its quotes: it can be pasted into the next
    // request as it is, and json_line takes the quotes off for the return value.
    const std::string address = at(r, {"result", "address"});
    // Polls until the core itself reports the terminal as finished, so a test that counts finished
    // terminals does not depend on timing.
    EXPECT_TRUE(eventually([&] { return at(core->call("terminal.get", "{\"terminal\":" + address + "}"),
                                           {"result", "state"}) == R"("finished")"; }, 30s));
    return json_line(address).as_string();
  }
};

TEST_F(CliPrint, LsPipedPrintsSummariesAndHidesFinished) {
  const std::string t1 = start(R"(,"name":"api","labels":{"where":"repo"})");
  const std::string t2 = start(R"(,"parent":")" + t1 + "\"");
  const std::string t3 = finished(3);

  CliResult r = run_sh(env, "zc ls | cat");
  ASSERT_EQ(r.code, 0) << r;
  json::Value v = json_line(r.out);
  EXPECT_EQ(r.out.back(), '\n');
  // The one hidden terminal is t3, which has exited; t1 and t2 still run.
  EXPECT_EQ(at(v, {"hidden_finished"}), "1");
  EXPECT_EQ(at(v, {"machines"}), "<absent>");
  const json::Array& list = v.find("terminals")->as_array();
  ASSERT_EQ(list.size(), 2u) << r.out;
  EXPECT_EQ(at(list[0], {"address"}), "\"" + t1 + "\"");
  EXPECT_EQ(at(list[0], {"name"}), R"("api")");
  EXPECT_EQ(at(list[0], {"where"}), R"("repo")");
  EXPECT_EQ(at(list[0], {"agent"}), R"("sleep")");
  EXPECT_EQ(at(list[0], {"state"}), R"("live")");
  EXPECT_EQ(at(list[0], {"pid"}), "<absent>") << "only the summary, never the whole record";
  EXPECT_EQ(at(list[0], {"exit_code"}), "<absent>");
  EXPECT_EQ(at(list[1], {"parent"}), "\"" + t1 + "\"");

  CliResult all = run_zc(env, {"ls", "--all"});
  ASSERT_EQ(all.code, 0) << all;
  json::Value every = json_line(all.out);
  EXPECT_EQ(at(every, {"hidden_finished"}), "0");
  ASSERT_EQ(every.find("terminals")->as_array().size(), 3u);
  EXPECT_EQ(at(every.find("terminals")->as_array()[2], {"exit_code"}), "3");
  EXPECT_EQ(at(every.find("terminals")->as_array()[2], {"address"}), "\"" + t3 + "\"");

  // A key given twice keeps its last value, so the filter is where=repo and finds t1. Had the
  // first value won, or had both been required, the list would be empty.
  CliResult labelled = run_zc(env, {"ls", "--label", "where=x", "--label", "where=repo"});
  ASSERT_EQ(labelled.code, 0) << labelled;
  ASSERT_EQ(json_line(labelled.out).find("terminals")->as_array().size(), 1u) << labelled.out;
}

// The tree under test: t1 is the root, t2 and t3 are its children, and t4 is a child of t3. The
// finished terminal gets no row and appears only in the count on the last line.
TEST_F(CliPrint, LsOnATerminalDrawsTheTreeAndNarrowsToTheConsole) {
  const std::string t1 = start(R"(,"name":"api")");
  const std::string t2 = start(R"(,"parent":")" + t1 + "\"");
  const std::string t3 = start(R"(,"parent":")" + t1 + R"(","labels":{"where":"a-rather-long-where-label"})");
  const std::string t4 = start(R"(,"parent":")" + t3 + "\"");
  finished(0);

  CliResult r = run_zc(env, {"ls"}, {.tty = kWide});
  ASSERT_EQ(r.code, 0) << r;
  const auto lines = lines_of(r.out);
  // One heading, four live terminals and the line about the hidden one.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_NE(plain(lines[0]).find("NAME  AGENT  WHERE"), std::string::npos) << lines[0];
  EXPECT_EQ(plain(lines[0]).find("TEMPLATE"), std::string::npos) << "no terminal has a template";
  EXPECT_TRUE(plain(lines[1]).starts_with("\u25CB " + t1 + " ")) << lines[1];
  // t2 has a sibling after it and so gets the branching sign, while t3, the last child, gets the
  // corner. Below t3 the indent for t4 is blank, since no further child of t1 follows that would
  // need a line drawn down to it.
  EXPECT_TRUE(plain(lines[2]).starts_with("\u25CB \u251C\u2500 " + t2 + " ")) << lines[2];
  EXPECT_TRUE(plain(lines[3]).starts_with("\u25CB \u2514\u2500 " + t3 + " ")) << lines[3];
  EXPECT_TRUE(plain(lines[4]).starts_with("\u25CB    \u2514\u2500 " + t4 + " ")) << lines[4];
  EXPECT_NE(lines[1].find("api"), std::string::npos);
  EXPECT_NE(lines[3].find("a-rather-long-where-label"), std::string::npos);
  // Looks at the raw line, not at plain(): 2 turns dim on and 22 turns it off again.
  EXPECT_NE(lines[1].find("\x1b[2mrunning\x1b[22m"), std::string::npos) << "styles reach the terminal";
  EXPECT_EQ(lines[5], "1 finished hidden (--all)");

  // Too narrow for the table: every line becomes the detail and the status, at most 40 wide.
  CliResult narrow = run_zc(env, {"ls"}, {.tty = Tty{40, 20}});
  ASSERT_EQ(narrow.code, 0) << narrow;
  const auto small = lines_of(narrow.out);
  ASSERT_EQ(small.size(), 6u) << narrow.out;
  // Covers the heading and the four terminals; the sixth line, about the hidden terminal, is not
  // measured.
  for (size_t i = 0; i < 5; ++i) EXPECT_LE(width_of(small[i]), 40u) << small[i];
  EXPECT_TRUE(plain(small[0]).ends_with("STATUS")) << small[0];
  // This is t3, whose long label has to be cut: the ellipsis marks the cut and the status stays
  // whole.
  EXPECT_TRUE(plain(small[3]).ends_with("\u2026  running")) << small[3];
  EXPECT_TRUE(plain(small[1]).ends_with("running")) << small[1];
}

TEST_F(CliPrint, LsOnATerminalThatDoesNotKnowItsWidthFitsEighty) {
  start(R"(,"labels":{"where":")" + std::string(90, 'w') + R"("})");
  CliResult wide = run_zc(env, {"ls"}, {.tty = kWide});
  ASSERT_EQ(wide.code, 0) << wide;
  // With 160 columns the label of 90 characters is shown uncut, which shows that the cut further
  // down comes from the width alone.
  EXPECT_GT(width_of(lines_of(wide.out)[1]), 90u) << wide.out;
  // A terminal that reports a size of zero by zero is treated as 80 columns wide, neither as
  // endless nor as too narrow for anything.
  CliResult unknown = run_zc(env, {"ls"}, {.tty = Tty{0, 0}});
  ASSERT_EQ(unknown.code, 0) << unknown;
  const auto lines = lines_of(unknown.out);
  // The heading and one terminal. Nothing has finished, so there is no line about hidden ones.
  ASSERT_EQ(lines.size(), 2u) << unknown.out;
  EXPECT_EQ(width_of(lines[0]), 80u) << lines[0];
  EXPECT_EQ(width_of(lines[1]), 80u) << lines[1];
  EXPECT_TRUE(plain(lines[1]).ends_with("\u2026  running")) << lines[1];
}

TEST_F(CliPrint, LsWithNothingToShow) {
  CliResult r = run_zc(env, {"ls"}, {.tty = kWide});
  ASSERT_EQ(r.code, 0) << r;
  EXPECT_EQ(r.out, "no live terminals\n");
  CliResult piped = run_zc(env, {"ls"});
  EXPECT_EQ(piped.out, "{\"hidden_finished\":0,\"terminals\":[]}\n");
}

TEST_F(CliPrint, GetKillLabelKeepPrintTheBlock) {
  const std::string t1 = start(R"(,"name":"api","cwd":")" + env.home().string() + R"(/")");
  CliResult get = run_zc(env, {"get", "api"}, {.tty = kWide});
  ASSERT_EQ(get.code, 0) << get;
  const auto block = lines_of(get.out);
  // Address with state, then name, parent, command, cwd, pid and labels, in that order.
  ASSERT_EQ(block.size(), 7u) << get.out;
  EXPECT_EQ(block[0], t1 + " live");
  EXPECT_EQ(block[1], "  name: api");
  EXPECT_EQ(block[2], "  parent: -");
  EXPECT_EQ(block[3], "  command: sleep 600");
  // The pid differs from run to run, so the test asks only that a live terminal has one.
  EXPECT_TRUE(block[5].starts_with("  pid: ") && block[5] != "  pid: null") << block[5];
  EXPECT_EQ(block[6], "  labels: -");

  CliResult whole = run_zc(env, {"get", t1});
  ASSERT_EQ(whole.code, 0) << whole;
  EXPECT_EQ(at(json_line(whole.out), {"name"}), R"("api")");
  EXPECT_NE(at(json_line(whole.out), {"pid"}), "<absent>") << "the whole record when piped";

  // Three rules in one call: b is given twice and ends as 3, the labels print in key order, and
  // the escape byte in c is shown as U+FFFD, so a label cannot restyle the reader's terminal. What
  // follows that byte, "[31m", stays as plain text.
  CliResult label = run_zc(env, {"label", t1, "b=2", "a=1", "c=\x1b[31m", "b=3"}, {.tty = kWide});
  ASSERT_EQ(label.code, 0) << label;
  EXPECT_NE(label.out.find("\n  labels: a=1 b=3 c=\uFFFD[31m\n"), std::string::npos) << label.out;
  CliResult unlabel = run_zc(env, {"label", t1, "b="});
  ASSERT_EQ(unlabel.code, 0) << unlabel;
  EXPECT_EQ(at(json_line(unlabel.out), {"labels"}), R"({"a":"1","c":"\u001b[31m"})");

  CliResult keep = run_zc(env, {"keep", t1}, {.tty = kWide});
  ASSERT_EQ(keep.code, 0) << keep;
  EXPECT_TRUE(keep.out.starts_with(t1 + " live\n  name: api\n")) << keep.out;
  EXPECT_EQ(at(json_line(run_zc(env, {"get", t1}).out), {"keep"}), "true");
  ASSERT_EQ(run_zc(env, {"keep", t1, "--off"}).code, 0);
  EXPECT_EQ(at(json_line(run_zc(env, {"get", t1}).out), {"keep"}), "false");

  // The order matters from here on: kill leaves a finished record that can still be printed as a
  // block, rm then removes that record, and the last get has to fail.
  CliResult kill = run_zc(env, {"kill", t1}, {.tty = kWide});
  ASSERT_EQ(kill.code, 0) << kill;
  EXPECT_TRUE(kill.out.starts_with(t1 + " finished (")) << kill.out;
  EXPECT_EQ(lines_of(kill.out).size(), 7u) << kill.out;

  CliResult rm = run_zc(env, {"rm", t1}, {.tty = kWide});
  ASSERT_EQ(rm.code, 0) << rm;
  EXPECT_EQ(rm.out, "removed " + t1 + "\n");
  CliResult again = run_zc(env, {"get", t1});
  EXPECT_NE(again.code, 0) << again;
}

// With several candidates and piped output the client does not choose one itself: it ends with
// code 7, leaves stdout empty and puts a JSON error on stderr that names the candidates.
TEST_F(CliPrint, ALeftOutTerminalWithPipedOutputNeedsATarget) {
  const std::string t1 = start(R"(,"name":"web")");
  const std::string t2 = start();
  // The cases also show that an empty argument counts as left out (kill ""), that a name follows
  // the address in brackets when there is one, and that rm considers finished terminals only, of
  // which there are none here.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"get"}, "which terminal? " + t1 + " (web), " + t2},
      {{"kill", ""}, "which terminal? " + t1 + " (web), " + t2},
      {{"rm"}, "no terminal given, and none are finished"},
  };
  for (const auto& c : cases) {
    CliResult r = run_zc(env, c.args);
    EXPECT_EQ(r.code, 7) << r;
    EXPECT_EQ(r.out, "");
    json::Value e = json_line(r.err);
    EXPECT_EQ(at(e, {"error", "kind"}), R"("needs_target")") << r.err;
    // at() returns JSON text, so the expected message is written as JSON too, to get the same
    // quotes and escapes.
    EXPECT_EQ(at(e, {"error", "message"}), json::write(json::Value(c.message))) << r.err;
  }
  // Still live: nothing was killed.
  EXPECT_EQ(at(core->call("terminal.get", R"({"terminal":")" + t1 + "\"}"), {"result", "state"}), R"("live")");
}

TEST_F(CliPrint, TemplatesListing) {
  // The templates folder has not been made yet at this point; a missing folder is an empty
  // listing, not an error.
  CliResult none = run_zc(env, {"templates"}, {.tty = kWide});
  ASSERT_EQ(none.code, 0) << none;
  EXPECT_EQ(none.out, "no templates yet: add markdown files to " + (env.config_dir() / "templates").string() + "\n");
  EXPECT_EQ(run_zc(env, {"templates"}).out, "{\"templates\":[]}\n");

  fs::create_directories(env.config_dir() / "templates");
  // The unnamed stream is closed at the end of the statement, so the file is complete on disk
  // before zc reads it.
  std::ofstream(env.config_dir() / "templates" / "review.md") << "---\ncommand: claude\ndescription: Review the diff\n---\nLook.\n";
  // The list opened with "[" is never closed, so the header cannot be parsed. Such a template
  // stays in the listing with the reason in place of its description, and the command still ends
  // with 0.
  std::ofstream(env.config_dir() / "templates" / "zz.md") << "---\nnot: [closed\n";
  CliResult r = run_zc(env, {"templates"}, {.tty = kWide});
  ASSERT_EQ(r.code, 0) << r;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "review           Review the diff");
  EXPECT_TRUE(lines[1].starts_with("zz               (broken: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(")")) << lines[1];
  json::Value piped = json_line(run_zc(env, {"templates"}).out);
  EXPECT_EQ(piped.find("templates")->as_array().size(), 2u);
}

// A core that answers every request with a canned result and keeps the request lines.
class FakeCore {
 public:
  // results maps a method name to the raw JSON text of its result. The socket is already listening
  // when the constructor returns, so a client started after that can connect at once.
  FakeCore(const Env& env, std::map<std::string, std::string> results) : results_(std::move(results)) {
    fs::create_directories(env.runtime_dir());
    ::chmod(env.runtime_dir().c_str(), 0700);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = core_socket(env);
    // Copies at most one byte less than the field holds; addr was zeroed, so the path stays
    // null-terminated.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("fake core: cannot listen at " + path);
    // Started last, because serve() uses fd_ and results_. The members declared after thread_ are
    // ready too, since all of them are built before the constructor's body runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCore() {
    // The order is needed: raise the flag, wait for the thread, and only then close the socket, so
    // that serve() never polls a descriptor that is closed or already reused.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // Returns a copy made under the lock, so the test can read it while serve() adds further
  // requests.
  std::vector<json::Value> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time and one request per connection: read a line, record it,
  // answer, close.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms, so that stop_ is looked at again even when no client comes; a
      // time-out and an error both go round once more.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      json::Value request = json_line(line);
      std::string method = request.find("method") && request.find("method")->is_string()
                               ? request.find("method")->as_string() : "";
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is written. A client that has its answer has therefore
        // already been counted, and the test can check requests() as soon as the command ends,
        // without waiting.
        requests_.push_back(request);
      }
      const auto it = results_.find(method);
      // The id goes back as the JSON text it came in, so a number stays a number. A method with no
      // entry in results_ is answered with an empty object.
      const std::string reply = R"({"id":)" + at(request, {"id"}) + R"(,"jsonrpc":"2.0","result":)" +
                                (it == results_.end() ? "{}" : it->second) + "}\n";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  // Not changed after the constructor, so serve() reads it without the lock.
  std::map<std::string, std::string> results_;
  int fd_ = -1;
  // Set by the thread that destroys the object and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards requests_, which both threads use.
  std::mutex mutex_;
  std::vector<json::Value> requests_;
};

TEST(CliPrintParams, WhatEachCommandSends) {
  Env env;
  // Carries the odd values on purpose of the text below: the bell character in the name prints as
  // U+FFFD, the parent that is not there prints as "-", and the null pid prints as "null".
  const std::string view = R"({"address":"t3","state":"finished","reason":"killed","signal":15,"name":"w\u0007",)"
                           R"("argv":["sh"],"cwd":"/srv","pid":null,"labels":{"a":"2"}})";
  // terminal.list and templates.list have no entry, so they get an empty object, and the client
  // has to read that as nothing to show. The answer to terminal.rm holds no address, hence
  // "removed ?".
  FakeCore fake(env, {{"terminal.get", view},
                      {"terminal.kill", view},
                      {"terminal.label", view},
                      {"terminal.keep", view},
                      {"terminal.rm", R"({"gone":true})"}});
  // Outside a terminal the caller is named by the parent process of zc, which is this test. When
  // ZC_TERMINAL_ID is set, get sends that value instead, while rm sends null even then.
  const std::string ppid = "ppid:" + std::to_string(::getpid());
  const std::string block = "t3 finished (killed, signal 15)\n  name: w\uFFFD\n  parent: -\n  command: sh\n  cwd: /srv\n"
                            "  pid: null\n  labels: a=2\n";
  // One command line, the variables added for it, the method and exact params the core must
  // receive, and the text printed on a terminal. In the label case "b=" travels as an empty
  // string: the client passes the removal on and leaves it to the core.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string method;
    std::string params;
    std::string text;
  } cases[] = {
      {{"get", "t3"}, {}, "terminal.get", R"({"caller":")" + ppid + R"(","terminal":"t3"})", block},
      {{"get", "w"}, {{"ZC_TERMINAL_ID", "t9"}}, "terminal.get", R"({"caller":"t9","terminal":"w"})", block},
      {{"kill", "box/t3"}, {}, "terminal.kill", R"({"caller":")" + ppid + R"(","terminal":"box/t3"})", block},
      {{"rm", "t3"}, {{"ZC_TERMINAL_ID", "t9"}}, "terminal.rm", R"({"caller":null,"terminal":"t3"})", "removed ?\n"},
      {{"label", "t3", "a=1", "b=", "a=2"}, {}, "terminal.label", R"({"labels":{"a":"2","b":""},"terminal":"t3"})", block},
      {{"label", "t3"}, {}, "terminal.label", R"({"labels":{},"terminal":"t3"})", block},
      {{"keep", "t3"}, {}, "terminal.keep", R"({"keep":true,"terminal":"t3"})", block},
      {{"keep", "t3", "--off"}, {}, "terminal.keep", R"({"keep":false,"terminal":"t3"})", block},
      {{"ls", "--all", "--label", "k=1", "--label", "k=2"}, {}, "terminal.list", R"({"all":true,"labels":{"k":"2"}})",
       "no live terminals\n"},
      {{"templates"}, {}, "templates.list", "{}",
       "no templates yet: add markdown files to " + (env.config_dir() / "templates").string() + "\n"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    CliResult r = run_zc(env, c.args, {.tty = kWide, .env = c.env});
    EXPECT_EQ(r.code, 0) << c.args[0] << " " << r;
    EXPECT_EQ(r.out, c.text) << c.args[0];
    const auto requests = fake.requests();
    // Exactly one more request than before, so a command that asked twice, or looked something up
    // first, would fail here.
    ASSERT_EQ(requests.size(), seen + 1) << c.args[0];
    EXPECT_EQ(at(requests.back(), {"method"}), json::write(json::Value(c.method)));
    // Compares the whole params as text, so a member too many fails just as a wrong value does.
    EXPECT_EQ(at(requests.back(), {"params"}), c.params) << c.args[0];
    seen = requests.size();
  }
  // --json on a terminal prints the answer too, compact.
  CliResult explicit_json = run_zc(env, {"get", "t3", "--json"}, {.tty = kWide});
  EXPECT_EQ(explicit_json.out, json::write(json_line(view)) + "\n");
  // Piped, the answer is printed as the core sent it.
  CliResult piped = run_zc(env, {"rm", "t3"});
  EXPECT_EQ(piped.out, "{\"gone\":true}\n");
}

}  // namespace
}  // namespace zc::test
