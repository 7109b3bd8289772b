// Redaction of settings and the scrubber of every bundle text.
#include "backend/maintenance/redaction.h"

#include <gtest/gtest.h>

namespace quorvel::backend::maintenance {
namespace {

using J = nlohmann::ordered_json;

TEST(Redaction, SecretKeysAtAnyDepth) {
  const J input = J::parse(R"({
    "key": "abc", "api_key": "", "has_key": true, "Token": null, "secret_count": 0, "PASSWORD": false,
    "passcode": 1234, "author": "someone", "Authorization": {"a": 1}, "auth_list": [], "name": "plain",
    "providers": [{"apiKey": "sk-1", "url": "http://x"}, {"apiKey": "", "nested": {"session_token": "t"}}],
    "numbers": [1, 2], "flag": true
  })");
  const J expected = J::parse(R"({
    "key": "***", "api_key": "", "has_key": "***", "Token": "", "secret_count": "", "PASSWORD": "",
    "passcode": "***", "author": "***", "Authorization": "***", "auth_list": "", "name": "plain",
    "providers": [{"apiKey": "***", "url": "http://x"}, {"apiKey": "", "nested": {"session_token": "***"}}],
    "numbers": [1, 2], "flag": true
  })");
  EXPECT_EQ(redact(input), expected);
  EXPECT_EQ(redact(J::array({J{{"key", "v"}}, "key"})), J::parse(R"([{"key": "***"}, "key"])"));
}

TEST(Scrubber, MasksPersonalAndSecretText) {
  const Scrubber scrub("/home/alice", "alice", {"desk-token-123", "ab"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/alice/models/x.safetensors", "~/models/x.safetensors"},
      {"path=/home/alice", "path=~"},
      {"/home/alicex/file", "/home/alicex/file"},
      {"/mnt/data/alice/models and C:\\Users\\alice\\AppData", "/mnt/data/<user>/models and C:\\Users\\<user>\\AppData"},
      {"alice wrote /srv/alice", "alice wrote /srv/<user>"},
      {"/srv/malice/x", "/srv/malice/x"},
      {"Authorization: Bearer eyJhbGciOi.J9.x-y_z=", "Authorization: Bearer ***"},
      {"bearer abc and bearerless", "bearer *** and bearerless"},
      {"key sk-abcdefghijklmnop1234 end", "key sk-*** end"},
      {"sk-proj-ABCDEFGHIJKLMNOPQRST", "sk-***"},
      {"task-short sk-short", "task-short sk-short"},
      {"GET /v1?api_key=XYZ&model=a&token=t1#frag", "GET /v1?api_key=***&model=a&token=***#frag"},
      {"https://h/cb?code=123&state=ok&password=p w", "https://h/cb?code=***&state=ok&password=*** w"},
      {"https://user:pw@example.com/path", "https://***@example.com/path"},
      {"file:///home/alice/x", "file://~/x"},
      {"mail a@b.c", "mail a@b.c"},
      {"header X-Token: desk-token-123", "header X-Token: ***"},
      {"ab is too short to mask", "ab is too short to mask"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(scrub.text(input), expected) << input;
}

TEST(Scrubber, MasksValuesAfterSecretNamesInFreeText) {
  const Scrubber scrub("/home/alice", "alice", {});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(config api_key = "sk-live-abc" loaded)", R"(config api_key = "***" loaded)"},
      {R"({"password": "hunter2", "user": "bob"})", R"({"password": "***", "user": "bob"})"},
      {R"({'apiKey': 'abc123', 'model': 'x'})", R"({'apiKey': '***', 'model': 'x'})"},
      {"retry with token=abc.def-123 now", "retry with token=*** now"},
      {"token: abc123, next", "token: ***, next"},
      {"ACCESS_TOKEN=xyz\nSECRET:  s3cr3t\n", "ACCESS_TOKEN=***\nSECRET:  ***\n"},
      {"client_secret=a;b", "client_secret=***;b"},
      {"db.passwd=pw1 passcode=4321", "db.passwd=*** passcode=***"},
      {R"(body {\"password\": \"pw\\\"x\"} sent)", R"(body {\"password\": \"***\"} sent)"},
      {R"(password="unterminated)", R"(password="***)"},
      {R"(escaped "token": "a\"b" end)", R"(escaped "token": "***" end)"},
      // Ordinary log lines keep their words.
      {"Token indices sequence length is longer", "Token indices sequence length is longer"},
      {"left over keys: dict_keys(['a'])", "left over keys: dict_keys(['a'])"},
      {"max_tokens: 77, tokenizer: t5", "max_tokens: 77, tokenizer: t5"},
      {"monkey: 3 and hotkey: F5", "monkey: 3 and hotkey: F5"},
      {"Prompt executed in 2.5 seconds; exit code: 1", "Prompt executed in 2.5 seconds; exit code: 1"},
      {"key:", "key:"},
      {R"("token": "")", R"("token": "")"},
      {"Authorization: Bearer abcdef", "Authorization: Bearer ***"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(scrub.text(input), expected) << input;
  // In JSON, a string under a secret name is masked whole, whatever its form.
  EXPECT_EQ(scrub.json(J::parse(R"({"list": [{"api_key": "a b c", "token": "", "keys": "k"}]})")),
            J::parse(R"({"list": [{"api_key": "***", "token": "", "keys": "k"}]})"));
}

TEST(Scrubber, WalksJsonStringsOnly) {
  const Scrubber scrub("/home/bob", "bob", {});
  const J input = J::parse(R"({"/home/bob": ["/home/bob/a", 3, {"p": "Bearer zzz"}], "n": null})");
  EXPECT_EQ(scrub.json(input), J::parse(R"({"/home/bob": ["~/a", 3, {"p": "Bearer ***"}], "n": null})"));
}

}  // namespace
}  // namespace quorvel::backend::maintenance

namespace quorvel::backend::maintenance {
namespace {

TEST(Scrubber, ThisProcessMasksTheDesktopTokenAndRegisteredSecrets) {
  ::setenv("QUORVEL_DESKTOP_TOKEN", "desk-0123456789", 1);
  add_secret_source([] { return std::string("lan-code-9876"); });
  add_secret_source([]() -> std::string { throw std::runtime_error("unreadable"); });
  const Scrubber scrub = Scrubber::for_this_process();
  EXPECT_EQ(scrub.text("token desk-0123456789 code lan-code-9876"), "token *** code ***");
  ::unsetenv("QUORVEL_DESKTOP_TOKEN");
}

}  // namespace
}  // namespace quorvel::backend::maintenance
