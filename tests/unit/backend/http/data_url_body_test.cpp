// Bodies whose data URL fields are decoded as they arrive: the parsed object, and what is
// accepted or refused, match parsing the whole text, whatever the pieces the body comes in.
#include "backend/http/data_url_body.h"

#include <gtest/gtest.h>

#include "backend/errors.h"
#include "backend/http/guards.h"

namespace quorvel::backend {
namespace {

using nlohmann::json;

constexpr DataUrlField kFields[] = {{"image", 64}, {"mask", 64}};

// The outcome of parsing `body` in pieces of `piece` bytes: the object with each streamed value
// shown as {streamed facts}, or the error message.
std::string streamed(std::string_view body, std::size_t piece) {
  try {
    DataUrlBodyParser parser(kFields, body.size());
    for (std::size_t at = 0; at < body.size(); at += piece) parser.feed(body.substr(at, piece));
    json parsed = parser.finish();
    for (auto& [key, value] : parsed.items()) {
      if (auto url = take_streamed(value)) {
        value = {{"comma", url->has_comma}, {"size", url->decoded_size}, {"valid", url->valid},
                 {"kept", url->kept}, {"bytes", url->bytes}, {"prefix", url->prefix}};
      }
    }
    return parsed.dump();
  } catch (const ValidationError& e) {
    return e.what();
  }
}

// The same outcome from the whole text, the field values decoded by the plain rules.
std::string whole(std::string_view body) {
  try {
    json parsed = parse_json_object(body);
    for (const DataUrlField& field : kFields) {
      const auto it = parsed.find(field.key);
      if (it == parsed.end() || !it->is_string()) continue;
      const std::string& text = it->get_ref<const std::string&>();
      const std::size_t comma = text.find(',');
      json facts = {{"comma", comma != std::string::npos}, {"size", 0}, {"valid", false}, {"kept", false}, {"bytes", ""},
                    {"prefix", text.substr(0, comma)}};
      if (comma != std::string::npos) {
        const std::string payload = text.substr(comma + 1);
        const std::size_t pad = payload.ends_with("==") ? 2 : payload.ends_with('=') ? 1 : 0;
        facts["size"] = base64_decoded_length(payload.size(), pad);
        // A small strict decoder written the plain way, to compare against.
        std::string out;
        bool valid = payload.size() % 4 == 0;
        static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; valid && i < payload.size(); i += 4) {
          const bool last = i + 4 == payload.size();
          std::uint32_t group = 0;
          for (std::size_t j = 0; j < 4; ++j) {
            const char c = payload[i + j];
            const std::size_t v = kAlphabet.find(c);
            if (c == '=' && last && j >= 4 - pad) {
              group <<= 6;
            } else if (v == std::string::npos) {
              valid = false;
            } else {
              group = group << 6 | static_cast<std::uint32_t>(v);
            }
          }
          out.push_back(static_cast<char>(group >> 16));
          if (!(last && pad == 2)) out.push_back(static_cast<char>(group >> 8 & 0xFF));
          if (!(last && pad >= 1)) out.push_back(static_cast<char>(group & 0xFF));
        }
        facts["valid"] = valid;
        facts["kept"] = valid && out.size() <= field.keep_limit;
        if (facts["kept"]) facts["bytes"] = out;
      }
      *it = facts;
    }
    return parsed.dump();
  } catch (const ValidationError& e) {
    return e.what();
  }
}

TEST(DataUrlBody, MatchesParsingTheWholeText) {
  const std::string big(80, 'A');  // 60 bytes decoded: kept
  const std::string bigger(88, 'B');  // 66 bytes: measured only
  const std::vector<std::string> bodies = {
      R"({"image":"data:image/png;base64,aGVsbG8=","x":1})",
      R"({"image":"data:image/png;base64,aGVsbA==","mask":"data:,aGk="})",
      R"({"image":"data:;base64,)" + big + R"("})",
      R"({"image":"data:;base64,)" + bigger + R"("})",
      R"({"image":"data:;base64,)" + bigger + R"(="})",
      R"({"image":"data:;base64,)" + big + R"(*"})",
      R"({"image":"data:;base64,"})",
      R"({"image":"no comma here"})",
      R"({"image":""})",
      R"({"image":"data:x;base64,aGVsbG8"})",
      R"({"image":"data:x;base64,aG=sbG8="})",
      R"({"image":"data:x;base64,a==="})",
      R"({"image":"data:x;base64,aGVsbG8=aGVs"})",
      R"({"image":"data:x;base64,aGVs bG8="})",
      R"({"image":"data:x;base64,aGVs,bG8="})",
      R"({"image":"data:x;base64,aGVsbG8\u003d"})",
      R"({"image":"data:x\u002cYWJj\/ZA=="})",
      R"({"image":"data:x,YWJj\nZA=="})",
      R"({"image":"data:x,\u00e9\ud83d\ude00"})",
      "{\"image\":\"data:x,\xC3\xA9\xF0\x9F\x98\x80\"}",
      // Escaped key, repeated keys, nested and non-string values, arrays.
      R"({"im\u0061ge":"data:,YWJj"})",
      R"({"image":"data:,YWJj","image":"data:,ZGVm"})",
      R"({"image":"data:,YWJj","image":7})",
      R"({"image":7,"image":"data:,YWJj"})",
      R"({"image":{"image":"data:,YWJj"},"mask":["data:,YWJj"]})",
      R"({"prompt":"image","other":"data:,YWJj","image":null})",
      R"({"a":"\"image\":","image":"data:,YWJj"})",
      R"(["data:,YWJj"])",
      R"("data:,YWJj")",
      // Refused: JSON string rules inside a streamed value, and elsewhere.
      "{\"image\":\"data:,YW\x01Jj\"}",
      R"({"image":"data:,YWJj\q"})",
      R"({"image":"data:,YWJj\u12"})",
      R"({"image":"data:,\ud800"})",
      R"({"image":"data:,\ud800\u0041"})",
      R"({"image":"data:,\udc00"})",
      "{\"image\":\"data:,\xC0\xAF\"}",
      "{\"image\":\"data:,\xE0\x80\x80\"}",
      "{\"image\":\"data:,\xED\xA0\x80\"}",
      "{\"image\":\"data:,\xF4\x90\x80\x80\"}",
      "{\"image\":\"data:,\xC3\"}",
      R"({"image":"data:,YWJj")",
      R"({"image":"data:,YWJj" "x":1})",
      R"({"x":NaN,"image":"data:,YW)" "\x01" R"("})",
      R"({"image":"data:,YW)" "\x01" R"(","x":NaN})",
      R"({"x":Infinity})",
      R"({"image":"data:,YWJj"}x)",
      "",
  };
  for (const std::string& body : bodies) {
    const std::string expected = whole(body);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, body.size() + 1}) {
      EXPECT_EQ(streamed(body, piece), expected) << body << " in pieces of " << piece;
    }
  }
}

TEST(DataUrlBody, ValuesCannotBeForgedByText) {
  // Only a streamed field becomes a streamed value; the same shape sent as JSON stays plain.
  DataUrlBodyParser parser(kFields, 0);
  parser.feed(R"({"image":"data:,YWJj","other":[[],3,"x"]})");
  json parsed = parser.finish();
  EXPECT_TRUE(is_streamed(parsed["image"]));
  EXPECT_FALSE(is_streamed(parsed["other"]));
  // Taking the bytes twice gives them once.
  ASSERT_TRUE(take_streamed(parsed["image"]));
  const auto again = take_streamed(parsed["image"]);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->kept);
}

TEST(DataUrlBody, KeepsOnlyTheStartOfALongPrefix) {
  // The text before the comma is kept up to its cap, with or without a comma after it, and a
  // megabyte of it costs no more than the cap.
  const struct {
    std::size_t length;
    bool comma;
  } cases[] = {{kDataUrlPrefixBytes, true}, {kDataUrlPrefixBytes + 1, true}, {1 << 20, true}, {1 << 20, false}};
  for (const auto& c : cases) {
    const std::string body = R"({"image":")" + std::string(c.length, 'p') + (c.comma ? ",YWJj" : "") + R"("})";
    DataUrlBodyParser parser(kFields, body.size());
    for (std::size_t at = 0; at < body.size(); at += 4096) parser.feed(std::string_view(body).substr(at, 4096));
    json parsed = parser.finish();
    const auto url = take_streamed(parsed["image"]);
    ASSERT_TRUE(url) << c.length;
    EXPECT_EQ(url->prefix, std::string(std::min(c.length, kDataUrlPrefixBytes), 'p')) << c.length;
    EXPECT_EQ(url->prefix_cut, c.length > kDataUrlPrefixBytes) << c.length;
    EXPECT_EQ(url->has_comma, c.comma);
    EXPECT_EQ(url->bytes, c.comma ? "abc" : "");
    // The facts survive the round through the parsed value.
    EXPECT_EQ(peek_streamed(streamed_value(*url))->prefix_cut, url->prefix_cut);
  }
}

TEST(DataUrlBody, ReadsThroughTheRequestWithItsLimits) {
  const std::string body = R"({"image":"data:,YWJj","n":2})";
  auto request_for = [&](std::string length, std::string type) {
    Request r;
    r.headers.emplace("Content-Length", std::move(length));
    r.headers.emplace("Content-Type", std::move(type));
    r.read_body_to = [body](std::size_t limit, const Request::BodySink& sink) {
      if (body.size() > limit) return false;
      for (std::size_t at = 0; at < body.size(); at += 5) {
        if (!sink(std::string_view(body).substr(at, 5))) return false;
      }
      return true;
    };
    return r;
  };
  Request ok = request_for(std::to_string(body.size()), "application/json; charset=utf-8");
  const json parsed = read_json_body_with_data_urls(ok, 1000, kFields);
  EXPECT_EQ(parsed["n"], 2);
  EXPECT_EQ(copy_streamed(parsed["image"])->bytes, "abc");
  auto message = [&](Request r, std::size_t limit) {
    try {
      read_json_body_with_data_urls(r, limit, kFields);
    } catch (const ValidationError& e) {
      return std::string(e.what());
    }
    return std::string("(read)");
  };
  EXPECT_EQ(message(request_for(std::to_string(body.size()), "application/json"), body.size() - 1),
            std::string(kBadContent));
  EXPECT_EQ(message(request_for("0", "application/json"), 1000), std::string(kBadContent));
  EXPECT_EQ(message(request_for("x", "application/json"), 1000), std::string(kBadContent));
  EXPECT_EQ(message(request_for(std::to_string(body.size()), "text/plain"), 1000), std::string(kBadContent));
}

}  // namespace
}  // namespace quorvel::backend
