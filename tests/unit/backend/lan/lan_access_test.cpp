// The module without a listener: the stored file, codes, sessions and login limits.
#include "backend/lan/lan_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backend/errors.h"
#include "common/file_text.h"
#include "test_support.h"

namespace quorvel::backend::lan {
namespace {

using test::TempDir;
using test::read_file;
using test::write_file;

// Each Fixture gives one LanAccess a temporary lan-access.json, a clock the test moves through
// now, and an empty adapter list.
struct Fixture {
  TempDir dir;
  double now = 1'800'000'000;
  std::filesystem::path file = dir / "lan-access.json";
  // The clock lambda reads now on each call, so advancing f.now ages sessions and failures without
  // waiting.
  LanAccess lan{file, [this] { return now; }, [] { return std::vector<platform::AdapterAddress>{}; }};
  nlohmann::json stored() const { return nlohmann::json::parse(read_file(file)); }
};

TEST(LanAccessStore, ReadRules) {
  Fixture f;
  EXPECT_FALSE(f.lan.read_config().enabled);
  // With no file, read_config reports LAN access switched off on port 8796.
  EXPECT_EQ(f.lan.read_config().port, 8796);
  const long long now = static_cast<long long>(f.now);
  write_file(f.file, nlohmann::json{{"enabled", 1}, {"code", "ABCDE"}, {"port", 80},
                                    {"sessions", {{"a", now + 10}, {"b", now - 1}, {"c", "later"}, {"d", now + 0.5}}}}
                         .dump());
  // Each field that breaks a rule falls back. An enabled of 1 is not true, a five-character code
  // is dropped while six characters are kept, and port 80 becomes 8796 while 9000 is kept.
  LanAccessConfig c = f.lan.read_config();
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.code, "");
  EXPECT_EQ(c.port, 8796);
  // Sessions keep only numeric expiries that are not past: b ended a second ago and c is text,
  // while d loses its half second.
  EXPECT_EQ(c.sessions, (std::map<std::string, long long>{{"a", now + 10}, {"d", now}}));
  write_file(f.file, R"({"enabled": true, "code": "ABCDEF", "port": 9000, "x": 1})");
  c = f.lan.read_config();
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.code, "ABCDEF");
  EXPECT_EQ(c.port, 9000);
  // A damaged file reads as switched off.
  write_file(f.file, R"({"enabled": true, "code": "ABCDEF",)");
  EXPECT_FALSE(f.lan.read_config().enabled);
}

TEST(LanAccessStore, ChangesKeepUnknownKeysAndStayPrivate) {
  Fixture f;
  write_file(f.file, R"({"enabled": false, "note": "mine", "port": 12345})");
  // Switching on keeps the stored port and unknown keys, and it makes a code because none was
  // stored.
  const auto state = f.lan.update(true, false, nullptr);
  EXPECT_TRUE(state["enabled"]);
  EXPECT_FALSE(state["running"]);
  EXPECT_EQ(state["port"], 12345);
  const std::string code = state["code"];
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(code.find_first_not_of(kCodeAlphabet), std::string::npos);
  const auto stored = f.stored();
  EXPECT_EQ(stored["note"], "mine");
  EXPECT_EQ(stored["code"], code);
  EXPECT_EQ(stored["port"], 12345);
  struct stat st {};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  // The file is written readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A missing port is stored; a new code on request.
  write_file(f.file, nlohmann::json{{"enabled", true}, {"code", code}}.dump());
  // True as second argument asks for a new code, and the missing port is written back as 8796.
  EXPECT_NE(f.lan.update(std::nullopt, true, nullptr)["code"], code);
  EXPECT_EQ(f.stored()["port"], 8796);
}

TEST(LanAccessStore, StrictReadRefusesADamagedFile) {
  Fixture f;
  const std::string damaged = R"({"enabled": true, "code": "ABCD)";
  write_file(f.file, damaged);
  try {
    // Unlike read_config, the strict read refuses a damaged file and leaves its bytes untouched.
    f.lan.update(false, false, nullptr);
    FAIL() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "局域网配置文件已损坏，请检查 lan-access.json 后重试");
  }
  EXPECT_EQ(read_file(f.file), damaged);
  // A folder where the file should be cannot be read.
  std::filesystem::remove(f.file);
  std::filesystem::create_directory(f.file);
  EXPECT_THROW(
      {
        try {
          f.lan.update(true, false, nullptr);
        } catch (const ValidationError& e) {
          EXPECT_STREQ(e.what(), "无法读取现有局域网配置，请稍后重试");
          throw;
        }
      },
      ValidationError);
  // JSON that is not an object starts from an empty one.
  std::filesystem::remove(f.file);
  // A JSON array is not an object, so the state starts empty instead of failing.
  write_file(f.file, "[1, 2]");
  EXPECT_TRUE(f.lan.update(true, false, nullptr)["enabled"]);
}

TEST(LanAccessLogin, CodeTypedLooselyIsAcceptedAndTokenStoredHashed) {
  Fixture f;
  const std::string code = f.lan.update(true, false, nullptr)["code"];
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The code is typed in lower case and padded with ASCII, ideographic and no-break spaces, and it
  // is still accepted.
  const LoginResult ok = f.lan.login("192.168.77.9", " \u3000" + lower + "\u00a0 ");
  ASSERT_TRUE(ok.token) << ok.error;
  EXPECT_EQ(ok.token->size(), 43u);
  const std::string text = read_file(f.file);
  // Only the SHA-256 hex of the token is stored, with an expiry 2592000 seconds after login.
  EXPECT_EQ(text.find(*ok.token), std::string::npos);
  EXPECT_EQ(f.stored()["sessions"][sha256_hex(*ok.token)], static_cast<long long>(f.now) + 2'592'000);
  EXPECT_TRUE(f.lan.session_valid("quorvel_lan=" + *ok.token));
  EXPECT_FALSE(f.lan.session_valid("quorvel_lan=" + *ok.token + "x"));
  EXPECT_FALSE(f.lan.session_valid("quorvel_lan=" + std::string(201, 'a')));
  // devices counts the stored sessions, here one.
  EXPECT_EQ(f.lan.public_state()["devices"], 1);
  // Not a text: a failure like a wrong code.
  EXPECT_EQ(f.lan.login("192.168.77.9", 12345678).error, "访问码不正确");
  // Sessions end after 30 days.
  f.now += 2'592'000;
  // At exactly the expiry time the session no longer counts.
  EXPECT_FALSE(f.lan.session_valid("quorvel_lan=" + *ok.token));
}

TEST(LanAccessLogin, EightFailuresLockOneAddressForFiveMinutes) {
  Fixture f;
  const std::string code = f.lan.update(true, false, nullptr)["code"];
  for (int i = 0; i < 8; ++i) {
    const LoginResult r = f.lan.login("192.168.77.9", "WRONG" + std::to_string(i));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.error, "访问码不正确");
    // The failures are 10 s apart, so the clock stands 80 s after the first one when the loop
    // ends.
    f.now += 10;
  }
  EXPECT_EQ(f.lan.login("192.168.77.9", code).error, "尝试次数过多，请 5 分钟后再试");
  EXPECT_TRUE(f.lan.login("192.168.77.10", code).token);  // other addresses unaffected
  // 80 s plus 221 s makes the first failure 301 s old, past the 300 s window, so the lock lifts.
  f.now += 300 - 80 + 1;                                   // the first failure is older than 300 s
  EXPECT_TRUE(f.lan.login("192.168.77.9", code).token);
  // A success forgets the address's failures.
  for (int i = 0; i < 7; ++i) f.lan.login("192.168.77.9", "WRONG");
  EXPECT_TRUE(f.lan.login("192.168.77.9", code).token);
  for (int i = 0; i < 7; ++i) f.lan.login("192.168.77.9", "WRONG");
  EXPECT_EQ(f.lan.login("192.168.77.9", "WRONG").error, "访问码不正确");
}

TEST(LanAccessLogin, SwitchedOffOrNoCodeRefuses) {
  Fixture f;
  EXPECT_EQ(f.lan.login("192.168.77.9", "ABCDEFGH").error, "局域网访问未开启");
  write_file(f.file, R"({"enabled": true, "code": "ABC"})");
  // A stored three-character code counts as switched off even with enabled true.
  EXPECT_EQ(f.lan.login("192.168.77.9", "ABC").error, "局域网访问未开启");
}

TEST(LanAccessLogin, FiftyFirstLoginDropsTheSoonestExpiry) {
  Fixture f;
  const std::string code = f.lan.update(true, false, nullptr)["code"];
  std::vector<std::string> tokens;
  // Each login is one second later, so every token expires one second after the one before.
  for (int i = 0; i < 51; ++i) {
    tokens.push_back(*f.lan.login("192.168.77.9", code).token);
    f.now += 1;
  }
  // The 51st login keeps 50 sessions by dropping the first, which expires soonest.
  EXPECT_EQ(f.stored()["sessions"].size(), 50u);
  EXPECT_FALSE(f.lan.session_valid("quorvel_lan=" + tokens.front()));
  EXPECT_TRUE(f.lan.session_valid("quorvel_lan=" + tokens[1]));
  EXPECT_TRUE(f.lan.session_valid("quorvel_lan=" + tokens.back()));
}

TEST(LanAccessLogin, OffAndOnKeepsTheCodeButEndsSessions) {
  Fixture f;
  const std::string code = f.lan.update(true, false, nullptr)["code"];
  const std::string token = *f.lan.login("192.168.77.9", code).token;
  // Switching off removes every session but keeps the code.
  EXPECT_EQ(f.lan.update(false, false, nullptr)["devices"], 0);
  EXPECT_EQ(f.lan.update(true, false, nullptr)["code"], code);
  EXPECT_FALSE(f.lan.session_valid("quorvel_lan=" + token));
  const std::string again = *f.lan.login("192.168.77.9", code).token;
  // A new code also ends the sessions made under the old one.
  EXPECT_NE(f.lan.update(std::nullopt, true, nullptr)["code"], code);
  EXPECT_FALSE(f.lan.session_valid("quorvel_lan=" + again));
}

TEST(LanAccessLogin, TrackedAddressesStayBounded) {
  Fixture f;
  f.lan.update(true, false, nullptr);
  for (int i = 0; i < 8; ++i) f.lan.login("10.0.0.1", "WRONG");
  // Thousands of other addresses, one failure each, push the oldest record out.
  for (int i = 0; i < 4096; ++i) {
    f.now += 0.01;
    f.lan.login("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), "WRONG");
  }
  EXPECT_EQ(f.lan.login("10.0.0.1", "WRONG").error, "访问码不正确");
}

}  // namespace
}  // namespace quorvel::backend::lan
