/*
 * Tests LoopbackEngineClient against a Python engine script spawned per test, and against
 * in-process HTTP servers and a raw socket that send crafted replies. The spawned engine is
 * steered between calls by posting changes to its script endpoint, and a separate control client
 * reads its counters of connections and sockets. Large-reply tests wrap each read in an
 * AllocationMeter to bound peak memory while 60 MB bodies are read. The last tests replace the
 * client with EngineClient subclasses to check status adoption and the graph rewriter hook that
 * every submission passes through.
 */
#include "backend/engine/engine_client.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "allocation_harness.h"
#include "backend/backend_harness.h"
#include "backend/engine/runtime.h"
#include "engine_fixture.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "platform/process.h"

namespace quorvel::backend::engine {
namespace {

using testing::eventually;
using testing::free_port;
using testing::standin_listening;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One stand-in engine for the client tests, in its own folders.
class EngineClientTest : public ::testing::Test {
 protected:
  // A free port is picked, then the engine script is spawned on it with its base directory inside
  // this test's temporary folder and its output discarded. Creating the client only after the port
  // is listening keeps tests from racing the engine's startup.
  void SetUp() override {
    port = free_port();
    platform::SpawnOptions options;
    options.argv = {"/usr/bin/python3", QUORVEL_SOURCE_DIR "/tests/standins/engine/main.py", "--listen", "127.0.0.1",
                    "--port", std::to_string(port), "--base-directory", dir.path().string()};
    options.out = platform::Output::Null;
    options.err = platform::Output::Null;
    // spawn reports failure with a true value, so success is asserted as false.
    ASSERT_FALSE(platform::spawn(options, engine));
    ASSERT_TRUE(standin_listening(port));
    client = std::make_shared<LoopbackEngineClient>(port);
  }

  // Runs even after a failed assertion, stopping the engine and its children with 3 s allowed.
  void TearDown() override { platform::stop_process_tree(engine, 3s); }

  // Posts behaviour changes such as refuse_prompt, step_delay or hang, which apply to the engine's
  // later replies.
  void script(const nlohmann::json& changes) { client->post_json("/__standin/script", changes, 2s); }

  // The engine's base directory: uploaded images land in its input folder and models are read from
  // its models folder.
  test::TempDir dir;
  int port = 0;
  platform::Child engine;
  std::shared_ptr<LoopbackEngineClient> client;
};

TEST_F(EngineClientTest, SpeaksTheEngineOperations) {
  const auto stats = client->system_stats(2s);
  EXPECT_TRUE(stats["system"].is_object() && stats["devices"].is_array());
  const auto queue = client->queue();
  EXPECT_TRUE(queue["queue_running"].is_array() && queue["queue_pending"].is_array());
  EXPECT_EQ(client->history("no-such-job"), nlohmann::json::object());
  EXPECT_EQ(client->cancel_job("no-such-job")["cancelled"], false);
  EXPECT_TRUE(client->models("loras").is_array());
  EXPECT_NO_THROW(client->free_memory());
  EXPECT_TRUE(client->raw_logs(2s, 1 << 20)["entries"].is_array());

  // The explicit length of 18 keeps the embedded zero bytes that a plain C-string constructor
  // would cut off, so the upload is checked byte for byte.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\0binary", 18);
  const auto uploaded = client->upload_image(bytes, "quorvel_0123.png");
  EXPECT_EQ(uploaded["name"], "quorvel_0123.png");
  EXPECT_EQ(test::read_file(dir.path() / "input" / "quorvel_0123.png"), bytes);

  // With the next prompt refused, submit_prompt must throw a Status error carrying code 400 and
  // the engine's body unchanged.
  script({{"refuse_prompt", {{"80", {{"errors", nlohmann::json::array()}}}}}});
  try {
    client->submit_prompt({{"prompt", {{"1", {{"class_type", "SaveImage"}, {"inputs", nlohmann::json::object()}}}}}});
    FAIL() << "the refusal did not throw";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind, EngineError::Kind::Status);
    EXPECT_EQ(e.status, 400);
    EXPECT_TRUE(nlohmann::json::parse(e.body).contains("node_errors"));
  }
}

TEST_F(EngineClientTest, DeletesPendingPromptsFromTheQueue) {
  // Each sampling step is slowed to 0.5 s, so the first job is still running while the second
  // waits.
  script({{"step_delay", 0.5}});
  // The graph's checkpoint loader needs this file to exist in the engine's models folder.
  test::write_file(dir.path() / "models" / "checkpoints" / "base.safetensors", "x");
  // Builds the [node id, output slot] pair that connects one node's input to another node's
  // output.
  const auto link = [](const char* id, int slot) { return nlohmann::json::array({id, slot}); };
  const nlohmann::json graph = {
      {"4", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "base.safetensors"}}}}},
      {"6", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", ""}, {"clip", link("4", 1)}}}}},
      {"5", {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", 16}, {"height", 16}, {"batch_size", 1}}}}},
      {"3",
       {{"class_type", "KSampler"},
        {"inputs",
         {{"model", link("4", 0)}, {"seed", 1}, {"steps", 20}, {"cfg", 1.0}, {"sampler_name", "euler"},
          {"scheduler", "simple"}, {"positive", link("6", 0)}, {"negative", link("6", 0)},
          {"latent_image", link("5", 0)}, {"denoise", 1.0}}}}},
      {"8", {{"class_type", "VAEDecode"}, {"inputs", {{"samples", link("3", 0)}, {"vae", link("4", 2)}}}}},
      {"9", {{"class_type", "SaveImage"}, {"inputs", {{"images", link("8", 0)}, {"filename_prefix", "t"}}}}}};
  const std::string running = "6f1c8e0a-3d2b-4c5e-9f70-1a2b3c4d5e6f";
  const std::string pending = "0b9d7c6e-5f4a-4b3c-8d2e-1f0a9b8c7d6e";
  // Both jobs get explicit ids, so the test knows which one runs and which one waits.
  client->submit_prompt({{"prompt", graph}, {"prompt_id", running}});
  client->submit_prompt({{"prompt", graph}, {"prompt_id", pending}});
  // Deleting only after one job runs makes the two ids differ in state.
  ASSERT_TRUE(eventually("one job running", [&] { return client->queue()["queue_running"].size() == 1; }));
  // Both ids are asked for, yet only the pending one leaves the queue. The running job stays, so
  // deleting queued jobs does not stop a running one.
  client->delete_queued({pending, running});
  const auto queue = client->queue();
  EXPECT_EQ(queue["queue_pending"].size(), 0u);
  EXPECT_EQ(queue["queue_running"][0][1], running);
  // Cancelling leaves the engine idle before teardown stops it.
  client->cancel_job(running);
}

TEST_F(EngineClientTest, FailuresCarryTheirKind) {
  // Nothing listens on a fresh free port, so the read fails as Connect and keeps the system's
  // refusal text in its message.
  LoopbackEngineClient nobody(free_port());
  try {
    nobody.queue(1s);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind, EngineError::Kind::Connect);
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
  // With the engine not answering, a 500 ms read must give up as Timeout within 1.5 s, which
  // bounds how far the client may overrun its limit.
  script({{"hang", true}});
  const auto asked = std::chrono::steady_clock::now();
  try {
    client->system_stats(500ms);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind, EngineError::Kind::Timeout);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  // The engine still hangs here, so raw_logs with a 10-byte limit throws; its kind is not checked.
  EXPECT_THROW(client->raw_logs(1s, 10), EngineError);
}

TEST_F(EngineClientTest, ReadsKeepOneConnectionAndReconnectAfterTheEngineDropsIt) {
  LoopbackEngineClient control(port);  // the test's own requests, not counted by the stand-in
  // Reads the engine's count of connections opened by counted clients.
  auto opened = [&] { return control.get_json("/__standin/connections", 2s)["opened"].get<int>(); };
  // Ten reads in a row must share one connection, so the count stays at 1.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(client->system_stats(2s)["system"].is_object());
    EXPECT_TRUE(client->queue(2s)["queue_running"].is_array());
  }
  EXPECT_EQ(opened(), 1);

  // The engine closes its side. The next reads must notice and open exactly one new connection,
  // raising the count to 2.
  EXPECT_GE(control.post_json("/__standin/drop-connections", nlohmann::json::object(), 2s)["dropped"], 1);
  EXPECT_TRUE(client->system_stats(2s)["system"].is_object());
  EXPECT_TRUE(client->queue(2s)["queue_pending"].is_array());
  EXPECT_EQ(opened(), 2);

  // A read that ran out of time leaves no half-read connection behind for the next one.
  script({{"hang", true}});
  // After the timed-out read, the next read must open a new connection, giving 3, instead of
  // reusing one that may still hold part of a reply.
  EXPECT_THROW(client->system_stats(300ms), EngineError);
  script({{"hang", false}});
  EXPECT_TRUE(client->system_stats(2s)["system"].is_object());
  EXPECT_EQ(opened(), 3);
}

TEST_F(EngineClientTest, SocketDeliversMessagesAndTimesOutQuietly) {
  // The first message on a new socket is the engine's status text.
  auto socket = client->open_socket("client-1", 5s);
  const SocketMessage first = socket->receive(2s);
  ASSERT_EQ(first.kind, SocketMessage::Kind::Text);
  EXPECT_EQ(nlohmann::json::parse(first.data)["type"], "status");
  // Timeouts repeat without closing the socket, so a quiet engine does not end the subscription.
  EXPECT_EQ(socket->receive(200ms).kind, SocketMessage::Kind::Timeout);
  EXPECT_EQ(socket->receive(200ms).kind, SocketMessage::Kind::Timeout);
  // With the engine stopped, receive must report Closed or Error within 3 s rather than go on
  // timing out.
  platform::stop_process_tree(engine, 3s);
  const SocketMessage last = socket->receive(3s);
  EXPECT_TRUE(last.kind == SocketMessage::Kind::Closed || last.kind == SocketMessage::Kind::Error);
}

TEST_F(EngineClientTest, ASocketOpenedAheadIsHandedOutOnceAndNotAfterTheEngineClosedIt) {
  EXPECT_FALSE(client->take_ready_socket());  // none before one is asked for
  // The socket is opened in the background, so it is polled for until it can be taken.
  client->open_ready_socket();
  std::optional<ReadySocket> ready;
  ASSERT_TRUE(eventually("a ready socket", [&] { return (ready = client->take_ready_socket()).has_value(); }));
  const SocketMessage first = ready->socket->receive(2s);
  ASSERT_EQ(first.kind, SocketMessage::Kind::Text);
  // The engine's first message names the socket by the client id the client chose, which ties the
  // socket to prompts submitted with that id.
  EXPECT_EQ(nlohmann::json::parse(first.data)["data"]["sid"], ready->client_id);
  EXPECT_FALSE(client->take_ready_socket());  // handed out once

  // One the engine closed while it waited would follow nothing: it is not handed out.
  LoopbackEngineClient control(port);
  auto sockets = [&] { return control.get_json("/__standin/sockets", 2s)["clients"].size(); };
  // The first ready socket is still held in ready, so the engine should count two.
  client->open_ready_socket();
  ASSERT_TRUE(eventually("two sockets at the engine", [&] { return sockets() == 2; }));
  // Both sockets are dropped. Once the engine counts none, the waiting socket must be withheld,
  // since its closure was seen.
  control.post_json("/__standin/drop-connections", nlohmann::json::object(), 2s);
  ASSERT_TRUE(eventually("no socket left at the engine", [&] { return sockets() == 0; }));
  EXPECT_FALSE(client->take_ready_socket());
}

// A history entry as the engine writes one: its graph, extra data, outputs and status.
std::string history_entry(const std::string& id, const std::string& filler) {
  // Builds the prompt as [number, id, graph, extra data, output node list], plus outputs whose
  // filename has an escaped quote, and a status. filler lands inside a JSON string, so a filler of
  // brace, quote, brace, bracket checks that the reader skips string contents and escapes
  // correctly.
  return R"({"prompt": [1, ")" + id + R"(", {"9": {"class_type": "SaveImage", "inputs": {"text": ")" + filler +
         R"("}}}, {"extra_pnginfo": {"quorvel_tool_settings": {"tool": "retouch"}}}, ["9"]], "outputs": {"9": {"images": [{"filename": "a \"b\".png", "subfolder": "", "type": "output"}]}}, "status": {"status_str": "success", "completed": true, "messages": [["execution_start", {"prompt_id": ")" +
         id + R"("}]]}})";
}

// A history reply of about `megabytes` of other jobs' entries, with the job's own entry after
// `before` of them (none when `before` is negative).
std::string history_reply(const std::string& job, int megabytes, int before) {
  // Each other entry carries 100,000 filler bytes, ten per megabyte, so megabytes = 60 makes 600
  // entries. Ids end in 100000000000 + i, e.g. 100000000000 for i = 0, so all are distinct and
  // none equals the job's id.
  const std::string filler(100'000, 'f');
  std::vector<std::string> members;
  for (int i = 0; i < megabytes * 10; ++i) {
    const std::string other = "00000000-0000-4000-8000-" + std::to_string(100'000'000'000 + i);
    members.push_back("\"" + other + "\": " + history_entry(other, filler));
  }
  // before indexes the vector of others, so 0 puts the job first and 600 puts it last of 601.
  if (before >= 0) members.insert(members.begin() + before, "\"" + job + "\": " + history_entry(job, "{\\\"}["));
  std::string reply = "{";
  for (std::size_t i = 0; i < members.size(); ++i) reply += (i ? ", " : "") + members[i];
  return reply + "}";
}

// A misbehaving engine answers a job's history with every job's: 60 MB. Only the job's entry is
// kept while it is read, so the reading holds little more than that entry, wherever it stands.
TEST(EngineHistory, ALargeReplyIsReadKeepingOnlyTheAskedEntry) {
  // The entry is parsed in full here, to compare with what the streamed read keeps.
  const std::string job = "0f3a1c2e-0000-4000-8000-00000000abcd";
  const nlohmann::json entry = nlohmann::json::parse(history_entry(job, "{\\\"}["));
  struct Case {
    std::string name;
    int before;
    bool found;
  };
  for (const Case& c : {Case{"first", 0, true}, Case{"in the middle", 300, true}, Case{"last", 600, true},
                        Case{"absent", -1, false}}) {
    // Answers only GET /history/<job>, with the 60 MB body for this case.
    test::FakeHttpServer engine({{"/history/" + job, {200, history_reply(job, 60, c.before)}}});
    LoopbackEngineClient client(engine.port());
    nlohmann::json history;
    std::size_t peak = 0;
    {
      // The meter's scope covers only the history call, so its peak is what that read held.
      test::AllocationMeter meter;
      // A generous limit: the machine may be loaded; the test is of memory, not speed.
      history = client.history(job, 60s);
      peak = meter.peak();
    }
    // Only the asked entry, whole: compared apart, so that a failure does not print 60 MB.
    ASSERT_TRUE(history.is_object()) << c.name;
    // An absent job gives an empty object, not an error.
    EXPECT_EQ(history.size(), c.found ? 1u : 0u) << c.name;
    // Checking contains first keeps operator[] from inserting the key when the size check has
    // already failed.
    if (c.found && history.contains(job)) {
      EXPECT_EQ(history[job], entry) << c.name;
    }
    // 2u << 20 is 2,097,152 bytes, against about 60 MB of reply. So the client can neither buffer
    // the body nor build the other entries.
    EXPECT_LT(peak, 2u << 20) << c.name << ": at most 2 MiB held at once for a 60 MB reply";
  }
}

// What cannot be read as a history: a reply past the cap, an entry past its own, broken text.
TEST(EngineHistory, RepliesThatCannotBeReadFail) {
  const std::string job = "0f3a1c2e-0000-4000-8000-00000000abcd";
  // The job's value alone is kHistoryEntryLimit characters plus its quotes, so that entry passes
  // its own limit.
  const std::string huge_entry = "{\"" + job + "\": \"" + std::string(kHistoryEntryLimit, 'x') + "\"}";
  // Here the job's entry is tiny and comes last, but everything before it passes
  // kHistoryReplyLimit, so the whole reply is refused.
  std::string over_cap = "{\"other\": \"" + std::string(kHistoryReplyLimit, 'x') + "\", \"" + job + "\": 1}";
  struct Case {
    std::string name;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"a reply past the cap", std::move(over_cap)},
      {"an entry past its limit", huge_entry},
      {"cut short", "{\"other\": [1, 2"},
      {"broken inside the entry", "{\"" + job + "\": {\"a\": tru}}"},
      {"nested too deep", "{\"other\": " + std::string(100, '[') + std::string(100, ']') + "}"},
  };
  for (const Case& c : cases) {
    test::FakeHttpServer engine({{"/history/" + job, {200, c.reply}}});
    LoopbackEngineClient client(engine.port());
    try {
      client.history(job, 60s);
      ADD_FAILURE() << c.name << ": read";
    } catch (const EngineError& e) {
      // Every unreadable reply fails as Reply, distinct from Status, Connect and Timeout.
      EXPECT_EQ(e.kind, EngineError::Kind::Reply) << c.name << ": " << e.what();
    }
  }
  // A refusal keeps its body, as for every other call.
  test::FakeHttpServer refusing({{"/history/" + job, {500, R"({"error": "boom"})"}}});
  try {
    LoopbackEngineClient(refusing.port()).history(job, 60s);
    ADD_FAILURE() << "a refusal was read";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind, EngineError::Kind::Status);
    // The body is kept whole at this size.
    EXPECT_EQ(e.body, R"({"error": "boom"})");
  }
}

// A misbehaving engine answers its queue with 60 MB of graphs. Only each item's number and
// prompt id are kept while it is read (the asked job's item whole), so the reading holds little.
TEST(EngineQueue, ALargeReplyIsReadKeepingOnlyTheIds) {
  const std::string job = "0f3a1c2e-0000-4000-8000-00000000abcd";
  // The assertions below fix the shape of this reply: one running item [0, job], then pending
  // items numbered 1 to 600 with ids queued-1 to queued-600.
  const std::string reply = testing::queue_reply(job, 600);
  test::FakeHttpServer engine({{"/queue", {200, reply}}});
  LoopbackEngineClient client(engine.port());
  // An empty second argument keeps only numbers and ids. Naming queued-300 also keeps that item
  // whole.
  for (const std::string& whole : {std::string(), std::string("queued-300")}) {
    nlohmann::json queue;
    std::size_t peak = 0;
    {
      test::AllocationMeter meter;
      queue = client.queue(60s, whole);  // the machine may be loaded; the test is of memory
      peak = meter.peak();
    }
    ASSERT_TRUE(queue.is_object()) << whole;
    EXPECT_EQ(queue.size(), 2u) << whole;
    EXPECT_EQ(queue["queue_running"], nlohmann::json::parse(R"([[0, ")" + job + R"("]])")) << whole;
    ASSERT_EQ(queue["queue_pending"].size(), 600u) << whole;
    EXPECT_EQ(queue["queue_pending"][599], nlohmann::json::parse(R"([600, "queued-600"])")) << whole;
    // Index 299 holds the item numbered 300.
    const nlohmann::json& asked = queue["queue_pending"][299];
    if (whole.empty()) {
      EXPECT_EQ(asked, nlohmann::json::parse(R"([300, "queued-300"])"));
    } else {
      // Kept whole, the item has all five elements, and its fourth carries the extra data with the
      // tool settings.
      EXPECT_EQ(asked.size(), 5u);
      EXPECT_EQ(asked[3]["extra_pnginfo"]["quorvel_tool_settings"]["tool"], "retouch");
    }
    EXPECT_LT(peak, 2u << 20) << whole << ": at most 2 MiB held at once for a 60 MB reply";
  }
}

// A refusal of a read taken in pieces keeps only the start of its body, however long the
// engine makes it.
TEST(EngineReads, ALargeRefusalKeepsOnlyTheStartOfItsBody) {
  const std::string job = "0f3a1c2e-0000-4000-8000-00000000abcd";
  // The body is about 60,000,011 bytes. Only the first kRefusalBodyLimit of them may be kept.
  const std::string body = "{\"error\": \"" + std::string(60'000'000, 'e') + "\"}";
  test::FakeHttpServer engine({{"/history/" + job, {500, body}}, {"/queue", {500, body}}});
  LoopbackEngineClient client(engine.port());
  const std::vector<std::pair<std::string, std::function<void()>>> reads = {
      {"history", [&] { client.history(job, 60s); }}, {"queue", [&] { client.queue(60s); }}};
  for (const auto& [name, read] : reads) {
    test::AllocationMeter meter;
    try {
      read();
      ADD_FAILURE() << name << ": a refusal was read";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind, EngineError::Kind::Status) << name;
      EXPECT_EQ(e.status, 500) << name;
      EXPECT_EQ(e.body, body.substr(0, kRefusalBodyLimit)) << name;
    }
    // The meter spans the whole failed read, so the limit also covers how the refusal body is read
    // and discarded.
    EXPECT_LT(meter.peak(), 2u << 20) << name << ": at most 2 MiB held at once for a 60 MB refusal";
  }
}

// Once the job's entry has ended nothing more of the history is read: an engine that goes on
// (or stalls) after it does not hold the read.
TEST(EngineHistory, ReadingEndsWithTheEntry) {
  const std::string job = "0f3a1c2e-0000-4000-8000-00000000abcd";
  // After the job's entry, another member begins but never gets its value, so the reply can only
  // be finished by reading past the entry.
  const std::string start = "{\"" + job + "\": " + history_entry(job, "x") + ", \"other\": ";
  // The listener binds to loopback port 0 so the system picks a port, which getsockname reads back
  // for the client.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  // Declares a reply far longer than it sends, sends the entry, then waits for the reader to go.
  std::thread stalling([&] {
    // Only one connection is accepted, so the test allows a single request.
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buf[4096];
    std::string request;
    // Reads until the blank line that ends the request headers.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // Content-Length claims 1,000,000 more bytes than are sent. A reader waiting for the full body
    // would hit its 5 s limit.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(start.size() + 1'000'000) + "\r\n\r\n" + start;
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    // The loop ends when the client closes (recv returns 0) or after 30 s without data, so the
    // thread finishes once the client hangs up.
    pollfd p{conn, POLLIN, 0};
    while (::poll(&p, 1, 30'000) > 0 && ::recv(conn, buf, sizeof buf, 0) > 0) {
    }
    ::close(conn);
  });
  LoopbackEngineClient client(ntohs(addr.sin_port));
  try {
    // Success within 5 s shows the client stopped reading once the entry closed and did not wait
    // for the declared length.
    const nlohmann::json history = client.history(job, 5s);
    EXPECT_EQ(history[job], nlohmann::json::parse(history_entry(job, "x")));
  } catch (const EngineError& e) {
    ADD_FAILURE() << "the read went on past the entry: " << e.what();
  }
  // Joining waits for the client to close its connection, or for the 30 s poll to lapse.
  stalling.join();
  ::close(listener);
}

// A read that held a large entry hands the freed memory back to the system.
TEST(EngineReads, LargeReadsHandTheirMemoryBack) {
  const std::string job = "0f3a1c2e-0000-4000-8000-00000000abcd";
  // Builds an array of 1,500,001 zeros, about 3 MB of text. Held as parsed values it is far
  // larger.
  std::string many = "[0";
  for (int i = 0; i < 1'500'000; ++i) many += ",0";
  many += "]";
  // The running item carries the array as its third element, so it is dropped unless the job's
  // item is kept whole.
  const std::string queue = R"({"queue_running": [[0, ")" + job + "\", " + many + "]], \"queue_pending\": []}";
  test::FakeHttpServer engine({{"/history/" + job, {200, "{\"" + job + "\": " + many + "}"}}, {"/queue", {200, queue}}});
  LoopbackEngineClient client(engine.port());
  const std::vector<std::pair<std::string, std::function<void()>>> reads = {
      {"history", [&] { EXPECT_EQ(client.history(job, 60s)[job].size(), 1'500'001u); }},
      {"queue with the job's item whole", [&] { EXPECT_EQ(client.queue(60s, job)["queue_running"][0][2].size(), 1'500'001u); }}};
  for (const auto& [name, read] : reads) {
    // Freed memory is handed back first, so the count taken next is not raised by memory freed
    // before this read.
    platform::release_free_memory();  // the figure the read's growth is measured from
    const std::size_t before = platform::memory_hand_backs();
    read();
    // The count must grow during the read, so memory freed after the large read was returned to
    // the system.
    EXPECT_GT(platform::memory_hand_backs(), before) << name;
  }
}

// A scripted engine: canned replies by path, as later job tests use it.
class ScriptedEngine : public EngineClient {
 public:
  // Replies are keyed by method and target, e.g. "GET /system_stats".
  std::map<std::string, EngineResponse> replies;
  EngineResponse send(const EngineRequest& request) override {
    const auto it = replies.find(request.method + " " + request.target);
    // An unscripted request fails like a refused connection, as a stopped engine would.
    if (it == replies.end()) throw EngineError(EngineError::Kind::Connect, "[Errno 111] Connection refused");
    return it->second;
  }
  // Socket opening always fails, so only plain requests can be scripted.
  std::unique_ptr<EngineSocket> open_socket(const std::string&, milliseconds) override {
    throw EngineError(EngineError::Kind::Connect, "[Errno 111] Connection refused");
  }
};

class ScriptedStatus : public testing::EngineEnvironment {};

TEST_F(ScriptedStatus, OnlineNeedsSystemAndDevices) {
  auto scripted = std::make_shared<ScriptedEngine>();
  // Installs the scripted client for the status read that follows.
  set_engine_client(scripted);
  // Only a reply with an object for system and an array for devices counts as online. An object
  // for devices, a missing system, or an array at the top level does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"system": {"comfyui_version": " 0.4.1 "}, "devices": []})", true},
      {R"({"system": {}, "devices": {}})", false},
      {R"({"devices": []})", false},
      {R"([1])", false},
  };
  for (const auto& [body, online] : cases) {
    scripted->replies["GET /system_stats"] = {200, body};
    const ComfyStatus s = read_status_and_adopt(engine_place());
    EXPECT_EQ(s.online, online) << body;
    // Nothing verifiable runs, so an answering engine is started elsewhere.
    EXPECT_EQ(s.state, online ? "running" : "stopped") << body;
    if (online) {
      // The version is trimmed: " 0.4.1 " becomes "0.4.1".
      EXPECT_EQ(s.comfy_version, "0.4.1");
    }
  }
}

// Keeps what it was sent; every request answers {}.
class RewriteRecordingClient : public EngineClient {
 public:
  // The request bodies in the order they were sent.
  std::vector<std::string> bodies;
  EngineResponse send(const EngineRequest& request) override {
    bodies.push_back(request.body);
    return {200, "{}"};
  }
  std::unique_ptr<EngineSocket> open_socket(const std::string&, milliseconds) override {
    throw EngineError(EngineError::Kind::Connect, "[Errno 111] Connection refused");
  }
};

TEST(GraphRewriter, EverySubmittedGraphPassesItWithItsLogLines) {
  // Reads the lora_name of graph node 1 from a sent request body.
  const auto lora_of = [](const std::string& body) {
    return nlohmann::json::parse(body)["prompt"]["1"]["inputs"]["lora_name"].get<std::string>();
  };
  const nlohmann::ordered_json body = nlohmann::ordered_json::parse(
      R"({"prompt": {"1": {"class_type": "LoraLoader", "inputs": {"lora_name": "a.safetensors"}}}, "client_id": "c"})");
  RewriteRecordingClient client;
  // The rewriter edits the graph in place and returns the replaced names in pairs, which the
  // client logs to stderr on one line.
  set_graph_rewriter([](nlohmann::ordered_json& graph) {
    graph["1"]["inputs"]["lora_name"] = "b.safetensors";
    return std::vector<std::pair<std::string, std::string>>{{"a.safetensors", "b.safetensors"}, {"c.pt", "d.pt"}};
  });
  ::testing::internal::CaptureStderr();
  client.submit_ordered_prompt(body);
  // Each pair is written as "old → new", and the pairs are joined by a full-width comma.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "已使用替代模型: a.safetensors → b.safetensors，c.pt → d.pt\n");
  EXPECT_EQ(lora_of(client.bodies.back()), "b.safetensors");
  // The unordered form goes the same way.
  ::testing::internal::CaptureStderr();
  // Converting to the unordered json type takes the submit_prompt path. The rewrite must apply
  // there too, while its log line is captured and ignored.
  client.submit_prompt(nlohmann::json(body));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lora_of(client.bodies.back()), "b.safetensors");

  // A failed rewrite sends the graph as it came, even when it was half rewritten.
  set_graph_rewriter([](nlohmann::ordered_json& graph) -> std::vector<std::pair<std::string, std::string>> {
    graph["1"]["inputs"]["lora_name"] = "half.safetensors";
    throw std::runtime_error("aliases unreadable");
  });
  ::testing::internal::CaptureStderr();
  client.submit_ordered_prompt(body);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "替代模型匹配失败，按原模型提交: aliases unreadable\n");
  EXPECT_EQ(lora_of(client.bodies.back()), "a.safetensors");

  // Nothing replaced: nothing logged.
  set_graph_rewriter([](nlohmann::ordered_json&) { return std::vector<std::pair<std::string, std::string>>{}; });
  ::testing::internal::CaptureStderr();
  client.submit_ordered_prompt(body);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Clears the rewriter, so later submissions in this process are sent unchanged.
  set_graph_rewriter(nullptr);
}

}  // namespace
}  // namespace quorvel::backend::engine
