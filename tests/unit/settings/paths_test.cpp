/*
 * Works out where sockets, state and settings live from an environment given as plain data, and
 * then makes the folders. resolve_from takes an Inputs value and returns either a Paths value or a
 * usage error, reading at most the settings file for its socket entry and creating nothing.
 * create_dirs on the result is the step that changes the disk, and it refuses a socket folder that
 * is not private to the user. The tests that touch the disk do so below a temporary folder. The
 * last test covers the name a core gets from its host name.
 */
#include "settings/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/temp_dir.hpp"
#include "base/address.hpp"

namespace zc::settings::paths {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The fixed uid and passwd home keep the expected paths the same whoever runs the tests. A test
// that goes on to create or check the private socket folder has to put the real uid in, because
// the folder's owner is compared with it.
Inputs inputs(Env env, std::string passwd_home = "/home/pw") {
  Inputs in;
  in.env = std::move(env);
  in.uid = 1000;
  in.passwd_home = std::move(passwd_home);
  return in;
}

TEST(Paths, ResolvesFromEnvironment) {
  struct Case {
    const char* what;
    Env env;
    Paths want;
  };
  const std::string tmp = "/tmp/zorvan-core-1000/";
  // The wanted values stand in the order socket, holder socket, state folder, settings file,
  // private socket folder. With ZC_SOCKET the last is empty, while the state folder still follows
  // the session. The holder's name replaces the socket's extension, so /x/work.sock gives
  // /x/work.holder.sock; in /x.d/mine the dot belongs to the folder, so the ending is appended.
  // The literal for the non-ASCII session is split because b and e are hex digits and would be
  // read as part of the escape before them.
  const Case cases[] = {
      {"nothing set: passwd home, /tmp socket folder",
       {},
       {tmp + "default.sock", tmp + "default.holder.sock", "/home/pw/.local/state/zorvan-core/default",
        "/home/pw/.config/zorvan-core/config.toml", "/tmp/zorvan-core-1000"}},
      {"HOME and every XDG folder",
       {{"HOME", "/h"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CONFIG_HOME", "/c/"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       {"/run/user/1000/zorvan-core/default.sock", "/run/user/1000/zorvan-core/default.holder.sock",
        "/s/zorvan-core/default", "/c/zorvan-core/config.toml", "/run/user/1000/zorvan-core"}},
      {"empty XDG folders are ignored",
       {{"HOME", "/h"}, {"XDG_STATE_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_RUNTIME_DIR", ""}},
       {tmp + "default.sock", tmp + "default.holder.sock", "/h/.local/state/zorvan-core/default",
        "/h/.config/zorvan-core/config.toml", "/tmp/zorvan-core-1000"}},
      {"relative XDG folders are ignored",
       {{"HOME", "/h"}, {"XDG_STATE_HOME", "st"}, {"XDG_CONFIG_HOME", "./c"}, {"XDG_RUNTIME_DIR", "run"}},
       {tmp + "default.sock", tmp + "default.holder.sock", "/h/.local/state/zorvan-core/default",
        "/h/.config/zorvan-core/config.toml", "/tmp/zorvan-core-1000"}},
      {"relative or empty HOME falls back to the passwd entry",
       {{"HOME", "rel"}},
       {tmp + "default.sock", tmp + "default.holder.sock", "/home/pw/.local/state/zorvan-core/default",
        "/home/pw/.config/zorvan-core/config.toml", "/tmp/zorvan-core-1000"}},
      {"session with blanks around it",
       {{"HOME", "/h"}, {"ZC_SESSION", " \twork \n"}},
       {tmp + "work.sock", tmp + "work.holder.sock", "/h/.local/state/zorvan-core/work",
        "/h/.config/zorvan-core/config.toml", "/tmp/zorvan-core-1000"}},
      {"non-ASCII session",
       {{"HOME", "/h"}, {"ZC_SESSION", "\xc3\xbc" "ber"}},
       {tmp + "\xc3\xbc" "ber.sock", tmp + "\xc3\xbc" "ber.holder.sock",
        "/h/.local/state/zorvan-core/\xc3\xbc" "ber", "/h/.config/zorvan-core/config.toml",
        "/tmp/zorvan-core-1000"}},
      {"empty session", {{"HOME", "/h"}, {"ZC_SESSION", ""}},
       {tmp + "default.sock", tmp + "default.holder.sock", "/h/.local/state/zorvan-core/default",
        "/h/.config/zorvan-core/config.toml", "/tmp/zorvan-core-1000"}},
      {"session of Unicode blanks only", {{"HOME", "/h"}, {"ZC_SESSION", "\xe3\x80\x80 \xc2\xa0"}},
       {tmp + "default.sock", tmp + "default.holder.sock", "/h/.local/state/zorvan-core/default",
        "/h/.config/zorvan-core/config.toml", "/tmp/zorvan-core-1000"}},
      {"session that is not UTF-8", {{"HOME", "/h"}, {"ZC_SESSION", "a\xff"}},
       {tmp + "default.sock", tmp + "default.holder.sock", "/h/.local/state/zorvan-core/default",
        "/h/.config/zorvan-core/config.toml", "/tmp/zorvan-core-1000"}},
      {"ZC_SOCKET with an extension",
       {{"HOME", "/h"}, {"ZC_SOCKET", "/x/work.sock"}},
       {"/x/work.sock", "/x/work.holder.sock", "/h/.local/state/zorvan-core/default",
        "/h/.config/zorvan-core/config.toml", ""}},
      {"ZC_SOCKET without an extension",
       {{"HOME", "/h"}, {"ZC_SOCKET", "/x.d/mine"}},
       {"/x.d/mine", "/x.d/mine.holder.sock", "/h/.local/state/zorvan-core/default",
        "/h/.config/zorvan-core/config.toml", ""}},
      {"empty ZC_SOCKET is unset",
       {{"HOME", "/h"}, {"ZC_SOCKET", ""}},
       {tmp + "default.sock", tmp + "default.holder.sock", "/h/.local/state/zorvan-core/default",
        "/h/.config/zorvan-core/config.toml", "/tmp/zorvan-core-1000"}},
  };
  for (const auto& c : cases) {
    auto got = resolve_from(inputs(c.env));
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
    EXPECT_EQ(got->socket, c.want.socket) << c.what;
    EXPECT_EQ(got->holder_socket, c.want.holder_socket) << c.what;
    EXPECT_EQ(got->state_dir, c.want.state_dir) << c.what;
    EXPECT_EQ(got->config_file, c.want.config_file) << c.what;
    EXPECT_EQ(got->private_socket_dir, c.want.private_socket_dir) << c.what;
  }
}

TEST(Paths, BadSessionNamesAreUsageErrors) {
  struct Case {
    std::string raw, quoted;
  };
  // Blanks are trimmed before the check, so " . " is refused as "." and quoted without them, while
  // the tab inside a<tab>b stays and is refused as a control character. The name with U+0085 takes
  // its expected text from debug_quote itself, so that case pins the refusal and not the form of
  // the quoting.
  const Case cases[] = {
      {"..", "\"..\""},        {" . ", "\".\""},     {"a/b", "\"a/b\""},    {"a:b", "\"a:b\""},
      {"a\\b", "\"a\\\\b\""},  {"a\"b", "\"a\\\"b\""}, {"a*b", "\"a*b\""},  {"a?b", "\"a?b\""},
      {"<a", "\"<a\""},        {"a>", "\"a>\""},     {"a|b", "\"a|b\""},    {"a\x01z", "\"a\\u{1}z\""},
      {"a\x7f", "\"a\\u{7f}\""}, {"a\xc2\x85z", base::debug_quote("a\xc2\x85z")}, {"a\tb", "\"a\\tb\""},
  };
  for (const auto& c : cases) {
    auto got = resolve_from(inputs({{"ZC_SESSION", c.raw}}));
    ASSERT_FALSE(got.has_value()) << c.raw;
    EXPECT_EQ(got.error().kind, "usage");
    EXPECT_EQ(got.error().code, -32000);
    EXPECT_EQ(got.error().message, "ZC_SESSION " + c.quoted + " can't be a folder name") << c.raw;
    EXPECT_EQ(got.error().hint, "use letters, digits, - _ .");
    // session_name must refuse by itself too, for callers that want just the name and no paths.
    auto s = session_name(inputs({{"ZC_SESSION", c.raw}}));
    EXPECT_FALSE(s.has_value());
  }
}

TEST(Paths, SocketPathLengthLimitCountsTheHolderInstanceSuffix) {
  // "/tmp/zorvan-core-1000/" is 22 bytes; a holder instance name adds ".holder" + 9 + ".sock".
  struct Case {
    size_t session_len;
    bool ok;
  };
  // At 64 letters the holder socket has 22 + 64 + 12 = 98 bytes, and the 9 for an instance make
  // exactly 107. At 65 it is 108 and fails. At 80 the core's own socket has 22 + 80 + 5 = 107 and
  // would still fit, which shows that the holder's longer name decides. Linux has 108 bytes for
  // the path in a socket address, one of them for the closing NUL.
  for (const Case& c : {Case{64, true}, Case{65, false}, Case{80, false}}) {
    std::string session(c.session_len, 's');
    auto got = resolve_from(inputs({{"ZC_SESSION", session}}));
    ASSERT_EQ(got.has_value(), c.ok) << c.session_len;
    if (c.ok) {
      EXPECT_EQ(got->holder_socket.size() + 9, 107u);
      continue;
    }
    size_t socket_len = 22 + c.session_len + 5;
    EXPECT_LE(socket_len, 107u);  // the core's own name alone would fit
    EXPECT_EQ(got.error().kind, "usage");
    EXPECT_EQ(got.error().message, "the socket path for session \"" + session + "\" is too long here (" +
                                       std::to_string(22 + c.session_len + 12 + 9) +
                                       " bytes; this system allows 107)");
    EXPECT_EQ(got.error().hint, "use a shorter ZC_SESSION (or socket in the config)");
  }
  // A given socket is held to the same limit: the larger of its own length and the holder's plus 9.
  struct Given {
    std::string socket;
    size_t reported;
  };
  // The first path has 108 bytes and comes to 129 with the holder's additions. In the second the
  // long extension is replaced, so the holder needs only 14 + 9 = 23 bytes and the socket's own
  // 113 are reported.
  const Given given[] = {
      {"/" + std::string(107, 'x'), 1 + 107 + 12 + 9},  // no extension: ".holder.sock" appended
      {"/a." + std::string(110, 'x'), 113},             // long extension: the socket itself is longer
  };
  for (const auto& g : given) {
    auto got = resolve_from(inputs({{"ZC_SOCKET", g.socket}}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "the socket path for session \"default\" is too long here (" +
                                       std::to_string(g.reported) + " bytes; this system allows 107)");
  }
  // 86 + 12 + 9 = 107 is the longest that passes without an extension; one more letter makes 108.
  EXPECT_TRUE(resolve_from(inputs({{"ZC_SOCKET", "/" + std::string(85, 'x')}})).has_value());
  EXPECT_FALSE(resolve_from(inputs({{"ZC_SOCKET", "/" + std::string(86, 'x')}})).has_value());
}

TEST(Paths, SocketSettingIsUsedUnlessZcSocketIsSet) {
  zc::test::TempDir dir;
  struct Case {
    const char* what;
    const char* config;  // nullptr: no file
    const char* zc_socket;
    std::string want_socket, want_holder;
  };
  const std::string def = "/tmp/zorvan-core-1000/default.sock";
  const std::string def_holder = "/tmp/zorvan-core-1000/default.holder.sock";
  // In the wrongly typed file the socket entry is fine and notes is not. The file counts as a
  // whole, so one bad key also drops the good socket and the default path is used, without an
  // error from resolve_from.
  const Case cases[] = {
      {"setting used", "socket = \"/srv/z/core.sock\"\n", nullptr, "/srv/z/core.sock", "/srv/z/core.holder.sock"},
      {"ZC_SOCKET wins", "socket = \"/srv/z/core.sock\"\n", "/e/s.sock", "/e/s.sock", "/e/s.holder.sock"},
      {"empty setting is unset", "socket = \"\"\n", nullptr, def, def_holder},
      {"broken file is ignored", "socket = \n", nullptr, def, def_holder},
      {"wrongly typed file is ignored", "socket = \"/a.sock\"\nnotes = 1\n", nullptr, def, def_holder},
      {"no file", nullptr, nullptr, def, def_holder},
  };
  for (const auto& c : cases) {
    // The folder is cleared for each case, or the case without a file would read the settings of
    // the one before it.
    std::filesystem::remove_all(dir / "cfg");
    if (c.config) dir.write("cfg/zorvan-core/config.toml", c.config);
    Env env{{"HOME", "/h"}, {"XDG_CONFIG_HOME", dir / "cfg"}};
    if (c.zc_socket) env["ZC_SOCKET"] = c.zc_socket;
    auto got = resolve_from(inputs(env));
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->socket, c.want_socket) << c.what;
    EXPECT_EQ(got->holder_socket, c.want_holder) << c.what;
  }
}

// Both ways out are tried, a full result and a refused session name. Neither may leave so much as
// an empty folder behind.
TEST(Paths, ResolvingTouchesNothingOnDisk) {
  zc::test::TempDir dir;
  Env env{{"HOME", dir / "home"}, {"XDG_RUNTIME_DIR", dir / "run"}};
  ASSERT_TRUE(resolve_from(inputs(env)).has_value());
  env["ZC_SESSION"] = "a/b";
  ASSERT_FALSE(resolve_from(inputs(env)).has_value());
  EXPECT_EQ(dir.listing(), "");
}

TEST(Paths, CreateDirsMakesPrivateFolders) {
  zc::test::TempDir dir;
  Inputs in = inputs({{"HOME", dir / "home"}, {"XDG_RUNTIME_DIR", dir / "run"}, {"ZC_SESSION", "w"}});
  // The folders will belong to the account that runs the test, not to uid 1000.
  in.uid = ::geteuid();
  auto p = resolve_from(in);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->create_dirs().has_value());
  EXPECT_EQ(dir.mode("home/.local/state/zorvan-core/w"), 0700u);
  EXPECT_EQ(dir.mode("home/.local/state/zorvan-core"), 0700u);
  EXPECT_EQ(dir.mode("run/zorvan-core"), 0700u);
  // A second call finds everything in place.
  EXPECT_TRUE(p->create_dirs().has_value());
}

// A given socket has no private folder in the result, yet the folder around it is made, missing
// parents included, with mode 0700. The socket itself is left for whoever binds it.
TEST(Paths, CreateDirsForAGivenSocketMakesItsFolder) {
  zc::test::TempDir dir;
  auto p = resolve_from(inputs({{"HOME", dir / "home"}, {"ZC_SOCKET", dir / "sockets/a/core.sock"}}));
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->create_dirs().has_value());
  EXPECT_EQ(dir.mode("sockets/a"), 0700u);
  EXPECT_FALSE(dir.exists("sockets/a/core.sock"));
}

TEST(Paths, RefusedSocketFolderLeavesDiskAlone) {
  struct Case {
    const char* what;
    std::function<void(const zc::test::TempDir&)> make;
    const char* why;
  };
  // Each case puts a different obstacle where the private socket folder should be. The modes are
  // set by chmod because mkdir takes away the bits of the umask, and 0770 might not come out as
  // asked. The link points to a folder of mode 0700, so that the link alone is the reason for the
  // refusal.
  const Case cases[] = {
      {"symbolic link",
       [](const zc::test::TempDir& d) {
         ::mkdir((d / "real").c_str(), 0700);
         ::mkdir((d / "run").c_str(), 0700);
         ASSERT_EQ(::symlink((d / "real").c_str(), (d / "run/zorvan-core").c_str()), 0);
       },
       "it is a symbolic link"},
      {"group-writable",
       [](const zc::test::TempDir& d) {
         ::mkdir((d / "run").c_str(), 0700);
         ::mkdir((d / "run/zorvan-core").c_str(), 0700);
         ::chmod((d / "run/zorvan-core").c_str(), 0770);
       },
       "its mode is 0770, not 0700"},
      {"other-readable",
       [](const zc::test::TempDir& d) {
         ::mkdir((d / "run").c_str(), 0700);
         ::mkdir((d / "run/zorvan-core").c_str(), 0700);
         ::chmod((d / "run/zorvan-core").c_str(), 0704);
       },
       "its mode is 0704, not 0700"},
      {"a file",
       [](const zc::test::TempDir& d) { d.write("run/zorvan-core", "x"); },
       "it is not a folder"},
      {"someone else's",
       [](const zc::test::TempDir& d) {
         ::mkdir((d / "run").c_str(), 0700);
         ::mkdir((d / "run/zorvan-core").c_str(), 0700);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown((d / "run/zorvan-core").c_str(), 65534, 65534), 0);
         }
       },
       "it belongs to uid 65534"},
  };
  for (const auto& c : cases) {
    // Giving a folder to another uid takes root, so the case is left out for other accounts.
    if (std::string(c.what) == "someone else's" && ::geteuid() != 0) continue;  // needs chown
    zc::test::TempDir dir;
    c.make(dir);
    unsigned mode_before = dir.mode("run/zorvan-core");
    Inputs in = inputs({{"HOME", dir / "home"}, {"XDG_RUNTIME_DIR", dir / "run"}});
    in.uid = ::geteuid();
    auto p = resolve_from(in);
    ASSERT_TRUE(p.has_value());
    auto r = p->create_dirs();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, "unavailable") << c.what;
    EXPECT_NE(r.error().message.find(dir / "run/zorvan-core"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(c.why), std::string::npos) << r.error().message;
    EXPECT_FALSE(r.error().hint.empty());
    // The socket folder has to be checked before the state folder is made: a refusal must leave
    // nothing under home. The mode is compared as well, because create_dirs must report a wrong
    // mode and not quietly correct it.
    EXPECT_FALSE(dir.exists("home")) << c.what;
    EXPECT_EQ(dir.mode("run/zorvan-core"), mode_before) << c.what;
  }
}

TEST(Paths, DefaultCoreName) {
  struct Case {
    const char* host;
    const char* name;
  };
  // The name is the part before the first dot in lower case, and "local" stands in where that part
  // is empty, as in ".hidden", or cannot be used, as with "t7". An unfit character becomes one
  // dash however many bytes it has: the two-byte letter in the third row gives "b-ro", and the
  // combining dot left by lower-casing gives "i-stanbul".
  const Case cases[] = {
      {"My-Host.example.com", "my-host"}, {"WORKSTATION", "workstation"}, {"", "local"},
      {".hidden", "local"},               {"t7", "local"},                 {"box_1", "box_1"},
      {"B\xc3\xbc" "ro.lan", "b-ro"},
      // Unicode lower case: KELVIN SIGN is "k"; capital I with a dot is "i" and a combining dot.
      {"\xe2\x84\xaa" "ITCHEN", "kitchen"},
      {"\xc4\xb0STANBUL.local", "i-stanbul"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_core_name_from(c.host), c.name) << c.host;
  // The real host name is unknown here, so the test asks just that the result is a valid name.
  EXPECT_TRUE(base::check_name(default_core_name()).has_value());
}

}  // namespace
}  // namespace zc::settings::paths
