// The bounded JSON reader: where nesting is counted, what the bound admits, that a text of a
// million levels is refused without building anything, and that nothing else in the programs
// parses JSON on its own.
#include "common/json_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <istream>
#include <set>
#include <utility>

#include "common/file_text.h"

namespace quorvel {
namespace {

std::string nested_arrays(std::size_t levels, std::string_view inside = "") {
  return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

// `pairs` objects each holding an array: {"a":[{"a":[ ... ]}]}, 2 × pairs levels.
std::string mixed_levels(int pairs) {
  std::string t;
  for (int i = 0; i < pairs; ++i) t += R"({"a":[)";
  for (int i = 0; i < pairs; ++i) t += "]}";
  return t;
}

TEST(JsonRead, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    std::string name, text;
    bool within;
  };
  const std::string quotes = R"({"a":"[[[[\"{{{{\\","b":[1]})";
  const Case cases[] = {
      {"scalar", "5", true},
      {"64 arrays", nested_arrays(64), true},
      {"65 arrays", nested_arrays(65), false},
      {"64 arrays holding a value", nested_arrays(64, "1"), true},
      {"objects and arrays mixed to the bound", mixed_levels(32), true},
      {"objects and arrays mixed past it", mixed_levels(33), false},
      {"brackets and escaped quotes inside strings", quotes, true},
      {"a string of brackets at the bound", nested_arrays(64, R"("[[[[{{{{")"), true},
      {"objects past the bound", [] {
         std::string t;
         for (int i = 0; i < 65; ++i) t += R"({"k":)";
         t += "1";
         for (int i = 0; i < 65; ++i) t += "}";
         return t;
       }(),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!json_depth_exceeded_at(c.text).has_value(), c.within) << c.name;
    const nlohmann::json value = read_json(c.text);
    EXPECT_EQ(!value.is_discarded(), c.within) << c.name;
    EXPECT_EQ(!read_ordered_json(c.text).is_discarded(), c.within) << c.name;
  }
  // The offset is that of the bracket that goes one level too deep.
  EXPECT_EQ(json_depth_exceeded_at(nested_arrays(70)), 64u);
  EXPECT_EQ(json_depth_exceeded_at(R"(["[", [[]]])", 2), 7u);
  // Invalid text stays invalid; the bound changes nothing for it.
  EXPECT_TRUE(read_json("{\"a\":").is_discarded());
  EXPECT_TRUE(read_json("").is_discarded());
  EXPECT_EQ(read_json(R"({"a":[1,{"b":"]"}]})")["a"][1]["b"], "]");
}

TEST(JsonRead, AMillionLevelsAreRefusedAtOnce) {
  const std::string deep = nested_arrays(1'000'000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(read_json(deep).is_discarded());
  EXPECT_TRUE(read_ordered_json(deep).is_discarded());
  EXPECT_THROW(read_json_or_throw(deep), nlohmann::json::parse_error);
  try {
    read_json_or_throw(deep);
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_EQ(e.byte, 65u);  // as the parser counts: the bracket that went too deep, from 1
  }
  // One pass over the text: nothing was built for the levels below the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(read_json_or_throw(R"({"a": [1]})")["a"][0], 1);
  EXPECT_THROW(read_json_or_throw("{"), nlohmann::json::parse_error);
}

// The program's code as tokens, for the parser guard below: comments dropped, each string or
// character literal one token "" followed by its suffix (so "{}"_json is the token ""_json).
struct SourceToken {
  std::string text;
  int line;
};

std::vector<SourceToken> source_tokens(std::string_view s) {
  std::vector<SourceToken> out;
  int line = 1;
  auto ident_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::size_t i = 0;
  bool raw_next = false;  // the literal that follows had an R prefix
  // Skips a literal whose opening quote is at i; answers the index after its closing quote.
  auto skip_literal = [&](std::size_t at, bool raw) {
    const char quote = s[at];
    if (raw) {
      const std::size_t open = s.find('(', at);
      const std::string close = ")" + std::string(s.substr(at + 1, open - at - 1)) + "\"";
      const std::size_t end = s.find(close, open);
      const std::size_t after = end == std::string_view::npos ? s.size() : end + close.size();
      line += static_cast<int>(std::count(s.begin() + at, s.begin() + after, '\n'));
      return after;
    }
    std::size_t j = at + 1;
    while (j < s.size() && s[j] != quote && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
    return std::min(j + 1, s.size());
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (s.substr(i, 2) == "//") {
      i = s.find('\n', i);
      if (i == std::string_view::npos) i = s.size();
    } else if (s.substr(i, 2) == "/*") {
      const std::size_t end = std::min(s.find("*/", i + 2), s.size());
      line += static_cast<int>(std::count(s.begin() + i, s.begin() + end, '\n'));
      i = std::min(end + 2, s.size());
    } else if (ident_char(c) && !std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < s.size() && ident_char(s[j])) ++j;
      const std::string_view word = s.substr(i, j - i);
      const bool prefix = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR" ||
                          word == "u8" || word == "u" || word == "U" || word == "L";
      if (prefix && j < s.size() && (s[j] == '"' || (s[j] == '\'' && word.back() != 'R'))) {
        raw_next = word.back() == 'R';  // the prefix belongs to the literal that follows
        i = j;
        continue;
      }
      out.push_back({std::string(word), line});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // Numbers with digit separators (1'000) and suffixes are one token.
      std::size_t j = i;
      while (j < s.size() && (ident_char(s[j]) || s[j] == '.' || (s[j] == '\'' && j + 1 < s.size() && ident_char(s[j + 1])))) ++j;
      out.push_back({std::string(s.substr(i, j - i)), line});
      i = j;
    } else if (c == '"' || c == '\'') {
      const bool raw = std::exchange(raw_next, false);
      const int at_line = line;
      std::size_t j = skip_literal(i, raw);
      std::size_t k = j;
      while (k < s.size() && ident_char(s[k])) ++k;
      out.push_back({"\"\"" + std::string(s.substr(j, k - j)), at_line});
      i = k;
    } else if (s.substr(i, 2) == "::" || s.substr(i, 2) == "->" || s.substr(i, 2) == ">>") {
      out.push_back({std::string(s.substr(i, 2)), line});
      i += 2;
    } else {
      out.push_back({std::string(1, c), line});
      ++i;
    }
  }
  return out;
}

// Where a source reaches the JSON library's parser other than through the bounded reader.
// Every qualified or member use of a parser entry point's name counts, whatever names the type
// (json, ordered_json, basic_json<...>, an alias, decltype(...), a template parameter), and so
// do the JSON literals (the literal operator too, however it is spaced) and the library's
// internals. The stream form (`in >> j`) needs no rule of its own: the build leaves the
// library's stream operators out (JSON_NO_IO, checked below), and a source that takes that
// definition back (#undef) counts as a parse.
std::vector<std::string> direct_json_parses(std::string_view source) {
  static const std::set<std::string, std::less<>> kEntryPoints{
      "parse", "accept", "sax_parse", "from_cbor", "from_msgpack", "from_ubjson", "from_bjdata", "from_bson"};
  const std::vector<SourceToken> t = source_tokens(source);
  std::vector<std::string> found;
  auto at = [&](std::size_t i) -> std::string_view { return i < t.size() ? std::string_view(t[i].text) : ""; };
  auto is_ident = [](std::string_view w) {
    return !w.empty() && (std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '_');
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::string_view w = t[i].text;
    const std::string_view before = i > 0 ? at(i - 1) : "";
    const std::string_view qualifier = i > 1 ? at(i - 2) : "";
    bool direct = false;
    if (kEntryPoints.contains(w)) {
      // `::accept(fd, ...)` alone is the system's socket call, not a member of anything.
      direct = before == "." || before == "->" ||
               (before == "::" && (is_ident(qualifier) || qualifier == ">" || qualifier == ")"));
    } else if (w.starts_with("\"\"")) {
      direct = w.ends_with("_json");  // "{...}"_json, and the operator named as ""_json
    } else if (w == "_json") {
      direct = before == "\"\"";  // operator "" _json: the suffix written apart from its quotes
    } else if (w == "JSON_NO_IO") {
      direct = before == "undef";  // the stream operators built back in for what follows
    } else if (w == "nlohmann") {
      // The library's internals (its parser, lexer and input adapters), also where a using
      // directive or a namespace alias would let them be named without the library's name.
      direct = ((at(i + 1) == "::" || at(i + 1) == "/") && at(i + 2) == "detail") ||
               (before == "namespace" && qualifier == "using") || (before == "=" && at(i - 3) == "namespace");
    }
    if (direct) found.push_back(std::to_string(t[i].line) + ": " + std::string(w));
  }
  return found;
}

TEST(JsonRead, TheGuardFindsEverySpellingOfAParse) {
  struct Case {
    std::string_view code;
    std::size_t found;
  };
  const Case cases[] = {
      {"auto j = nlohmann::json::parse(text, nullptr, false);", 1},
      {"auto j = json::parse(text);", 1},
      {"auto j = nlohmann::ordered_json::parse(text);", 1},
      {"auto j = nlohmann::basic_json<>::parse(text);", 1},
      {"auto j = nlohmann::basic_json<std::map, std::vector>::parse(text);", 1},
      {"using Settings = nlohmann::json;\nauto j = Settings::parse(text);", 1},
      {"using json = nlohmann::json; using ojson = nlohmann::ordered_json; json j = json::object();", 0},
      {"template <class J> J read(std::string t) { return J::parse(t); }", 1},
      {"auto j = decltype(other)::parse(text);", 1},
      {"auto j = other.parse(text); auto k = ptr->parse(text);", 2},
      {"auto fn = &json::parse;", 1},
      {"bool ok = json::accept(text);", 1},
      {"json::sax_parse(text, &handler);", 1},
      {"auto a = json::from_cbor(b); auto c = json::from_msgpack(b); auto d = json::from_bson(b);", 3},
      {"auto e = json::from_ubjson(b); auto f = json::from_bjdata(b);", 2},
      {R"(auto j = "{\"a\": 1}"_json;)", 1},
      {R"(auto j = R"x({"a": [1]})x"_json;)", 1},
      {"using namespace nlohmann;", 1},
      {"namespace nl = nlohmann;", 1},
      {"namespace nlohmann { template <> struct adl_serializer<Thing> {}; }", 0},
      {"nlohmann::detail::parser<json, A> p(nlohmann::detail::input_adapter(text));", 2},
      {"#include <nlohmann/detail/input/parser.hpp>", 1},
      // The literal operator named with its suffix apart, as a declaration or a call.
      {R"(using nlohmann::literals::operator "" _json;)", 1},
      {R"(auto j = nlohmann::literals::operator "" _json("{}", 2);)", 1},
      {R"(auto j = operator""_json("{}", 2);)", 1},
      // The stream operators built back in for the file that follows.
      {"#undef JSON_NO_IO\n#include <nlohmann/json.hpp>", 1},
      {"#  undef /* io */ JSON_NO_IO", 1},
      // What the guard leaves alone.
      {"auto j = read_json(text); auto o = read_ordered_json(text);", 0},
      {"int fd = ::accept(listener, nullptr, nullptr);", 0},
      {"auto p = parse_port(text); auto q = url_parse(text);", 0},
      {"// json::parse(text) in a comment\n/* j.parse(x) */", 0},
      {R"(const char* help = "json::parse(text) and \"{}\"_json";)", 0},
      {R"t(const char* raw = R"(json::parse(text) "quoted")";)t", 0},
      {"auto t = j.dump(); auto b = json::to_cbor(j); std::string s = \"a\"_s;", 0},
      {"#include <nlohmann/json.hpp>\nnlohmann::json j = nlohmann::json::object();", 0},
      {"auto x = a >> 2; std::vector<std::vector<int>> v;", 0},
      {R"(auto p = "/a"_json_pointer; using nlohmann::literals::operator "" _json_pointer;)", 0},
      {"#ifdef JSON_NO_IO\n#endif\n#undef JSON_NO_IO_HERE", 0},
      {"int n = 1'000; char q = '\"'; auto k = json::parse(t);", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(direct_json_parses(c.code).size(), c.found) << c.code;
  }
  // Where it was found: the line of the name.
  EXPECT_EQ(direct_json_parses("int a;\n/* x\n y */ auto j =\n  json::parse(t);"),
            std::vector<std::string>{"4: parse"});
}

// Reading JSON from a stream: the library's stream operators are not built at all.
template <class J>
concept ReadableFromStream = requires(std::istream& in, J& j) { in >> j; };

// Every JSON text the programs read goes through the bounded reader: a direct use of the
// library's parser anywhere else in the program's sources is a fault.
TEST(JsonRead, NoOtherParserCallsInTheSources) {
  static_assert(!ReadableFromStream<nlohmann::json> && !ReadableFromStream<nlohmann::ordered_json>);
  namespace fs = std::filesystem;
  // Every folder whose code is built into the program.
  const char* const kProgramFolders[] = {"app", "backend", "common", "platform", "shell"};
  std::vector<std::string> found;
  std::size_t scanned = 0;
  for (const char* folder : kProgramFolders) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(QUORVEL_SOURCE_DIR) / folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc")) continue;
      const std::string name = fs::relative(entry.path(), QUORVEL_SOURCE_DIR).string();
      if (name == "common/json_read.cpp" || name == "common/json_read.h") continue;
      ++scanned;
      for (const std::string& at : direct_json_parses(read_file_bytes(entry.path()).value_or(""))) {
        found.push_back(name + ":" + at);
      }
    }
  }
  EXPECT_GT(scanned, 400u);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace quorvel
