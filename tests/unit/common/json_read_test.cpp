// The bounded JSON reader: where nesting is counted, what the bound admits, that a text of a
// million levels is refused without building anything, and that nothing else in the programs
// parses JSON on its own (nor uses std::regex), as the compiled objects show.
#include "common/json_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <set>
#include <sstream>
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

// --- What the build produced: the guard reads the compiled objects' symbols, so no spelling of a
// parse in the source (a `template` keyword, a line splice, a pasted token, an included file of
// any name, a macro) can hide one.

// The identifier that ends at `end` in `text`.
std::string_view identifier_before(std::string_view text, std::size_t end) {
  std::size_t begin = end;
  while (begin > 0 && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '_')) --begin;
  return text.substr(begin, end - begin);
}

// Whether the qualified name that ends at `end` (just before a "::") is the JSON library's
// namespace: "nlohmann", or its versioned inline namespace inside it.
bool json_namespace_before(std::string_view symbol, std::size_t end) {
  const std::string_view name = identifier_before(symbol, end);
  if (name == "nlohmann") return true;
  if (!name.starts_with("json_abi")) return false;
  const std::size_t before = end - name.size();
  return before >= 2 && symbol.substr(0, before).ends_with("::") && identifier_before(symbol, before - 2) == "nlohmann";
}

// Whether the qualifier that ends at `end` is the standard library's namespace.
bool std_namespace_before(std::string_view symbol, std::size_t end) {
  const std::string_view head = symbol.substr(0, end);
  return head.ends_with("std") || head.ends_with("std::__cxx11") || head.ends_with("std::__1");
}

// Where a template argument list that opens at `open` ends (after its '>'), or npos.
std::size_t after_template_arguments(std::string_view symbol, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < symbol.size(); ++i) {
    if (symbol[i] == '<') ++depth;
    if (symbol[i] == '>' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// Whether a demangled symbol is part of the JSON library's readers: its text parser, lexer and
// SAX builders (every parse, accept, sax_parse and stream read instantiates them, even when the
// entry point itself is inlined away), its binary readers, or the entry points themselves.
bool json_reader_symbol(std::string_view symbol) {
  static constexpr std::string_view kMachinery[] = {"parser<",         "lexer<", "lexer_base<", "binary_reader<",
                                                    "json_sax_dom_parser<", "json_sax_dom_callback_parser<",
                                                    "json_sax_acceptor<"};
  for (std::size_t at = symbol.find("::detail::"); at != std::string_view::npos; at = symbol.find("::detail::", at + 1)) {
    const std::string_view rest = symbol.substr(at + 10);
    if (json_namespace_before(symbol, at) &&
        std::any_of(std::begin(kMachinery), std::end(kMachinery), [&](std::string_view m) { return rest.starts_with(m); })) {
      return true;
    }
  }
  static constexpr std::string_view kEntryPoints[] = {"parse", "accept", "sax_parse", "from_cbor", "from_msgpack",
                                                      "from_ubjson", "from_bjdata", "from_bson"};
  for (std::size_t at = symbol.find("::basic_json<"); at != std::string_view::npos; at = symbol.find("::basic_json<", at + 1)) {
    if (!json_namespace_before(symbol, at)) continue;
    const std::size_t after = after_template_arguments(symbol, at + 12);
    if (after == std::string_view::npos || !symbol.substr(after).starts_with("::")) continue;
    const std::string_view member = symbol.substr(after + 2);
    for (const std::string_view entry : kEntryPoints) {
      if (member.starts_with(entry) && member.size() > entry.size() && (member[entry.size()] == '<' || member[entry.size()] == '(')) {
        return true;
      }
    }
  }
  return false;
}

// Whether a demangled symbol is part of the standard library's regular expressions (their
// matcher recurses once per character of the text).
bool std_regex_symbol(std::string_view symbol) {
  for (const std::string_view part : {"::basic_regex<", "::regex_traits<", "::_Executor<", "::_Compiler<"}) {
    for (std::size_t at = symbol.find(part); at != std::string_view::npos; at = symbol.find(part, at + 1)) {
      if (std_namespace_before(symbol, at) ||
          (symbol.substr(0, at).ends_with("__detail") && std_namespace_before(symbol, at - 10))) {
        return true;
      }
    }
  }
  return false;
}

TEST(JsonRead, TheSymbolGuardKnowsTheLibrarysReaders) {
  const std::string json = "nlohmann::json_abi_v3_11_2::basic_json<std::map, std::vector, std::__cxx11::basic_string<char, "
                           "std::char_traits<char>, std::allocator<char> >, bool, long, unsigned long, double, std::allocator, "
                           "nlohmann::json_abi_v3_11_2::adl_serializer, std::vector<unsigned char, std::allocator<unsigned char> >, void>";
  const std::string adapter = "nlohmann::json_abi_v3_11_2::detail::iterator_input_adapter<char const*>";
  const struct {
    std::string symbol;
    bool reader;
  } cases[] = {
      {"nlohmann::json_abi_v3_11_2::detail::parser<" + json + ", " + adapter + ">::parse(bool, " + json + "&)", true},
      {"nlohmann::detail::lexer<" + json + ", " + adapter + ">::scan()", true},
      {"nlohmann::json_abi_diag_v3_11_3::detail::binary_reader<" + json + ", " + adapter + ", x>::parse_cbor_internal(bool, int)", true},
      {"bool nlohmann::json_abi_v3_11_2::detail::json_sax_dom_parser<" + json + ">::key(std::string&)", true},
      {"nlohmann::json_abi_v3_11_2::detail::json_sax_acceptor<" + json + ">::null()", true},
      {json + " " + json + "::parse<std::string const&>(std::string const&, std::function<bool (int)>, bool, bool)", true},
      {"bool " + json + "::accept<char const*>(char const*&&, bool)", true},
      {json + " " + json + "::from_cbor<std::vector<unsigned char> const&>(std::vector<unsigned char> const&, bool, bool)", true},
      // Writing, reading a built tree, and the parse error the reader throws are not readers.
      {"nlohmann::json_abi_v3_11_2::detail::serializer<" + json + ">::dump(" + json + " const&, bool, bool, unsigned int, unsigned int)", false},
      {"nlohmann::json_abi_v3_11_2::detail::parse_error::~parse_error()", false},
      {"typeinfo for nlohmann::json_abi_v3_11_2::detail::parse_error", false},
      {json + "::dump(int, char, bool, nlohmann::json_abi_v3_11_2::detail::error_handler_t) const", false},
      {json + "::parse_error_message()", false},
      {"quorvel::backend::parse(" + json + " const&)", false},
      {"quorvel::detail::parser<int>::run()", false},
      {"quorvel::read_json(std::basic_string_view<char, std::char_traits<char> >)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_reader_symbol(c.symbol), c.reader) << c.symbol;
  EXPECT_TRUE(std_regex_symbol("std::__cxx11::basic_regex<char, std::__cxx11::regex_traits<char> >::~basic_regex()"));
  EXPECT_TRUE(std_regex_symbol("bool std::__detail::_Executor<char const*, std::allocator<int>, std::__cxx11::regex_traits<char>, true>::_M_main()"));
  EXPECT_TRUE(std_regex_symbol("std::__1::basic_regex<char, std::__1::regex_traits<char> >::__parse()"));
  EXPECT_FALSE(std_regex_symbol("quorvel::backend::lan::is_lan_static(std::basic_string_view<char, std::char_traits<char> >)"));
  EXPECT_FALSE(std_regex_symbol("quorvel::pcre2::basic_regex<int>::run()"));
}

// The demangled symbols (defined and used) of one object file.
std::vector<std::string> object_symbols(const std::string& object) {
  std::vector<std::string> symbols;
  const std::string command = std::string(QUORVEL_NM) + " -C '" + object + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return symbols;
  std::string line;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    line += buffer;
    if (line.back() != '\n') continue;
    line.pop_back();
    // "<value> <type> <name>", or "<blanks> U <name>" for a symbol used but not defined here.
    const std::size_t type = line.find_first_not_of(' ', line.find(' '));
    if (type != std::string::npos && type + 2 < line.size()) symbols.push_back(line.substr(type + 2));
    line.clear();
  }
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return symbols;
}

// The object files a list written by the build names (one path a line).
std::vector<std::string> listed_objects(const char* list) {
  std::vector<std::string> objects;
  std::istringstream lines(read_file_bytes(list).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with(".o")) objects.push_back(line);
  }
  return objects;
}

// Which objects of a list refer to the JSON readers, and which to std::regex.
struct Findings {
  std::set<std::string> json_readers, regexes;
};
Findings scan_objects(const std::vector<std::string>& objects) {
  Findings found;
  for (const std::string& object : objects) {
    for (const std::string& symbol : object_symbols(object)) {
      if (json_reader_symbol(symbol)) found.json_readers.insert(object);
      if (std_regex_symbol(symbol)) found.regexes.insert(object);
    }
  }
  return found;
}

std::string object_file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Parses spelled in ways a reading of the source misses, compiled with the program's flags for
// this test: the symbol guard finds each of them.
TEST(JsonRead, TheSymbolGuardFindsEverySpellingOfAParse) {
  const std::vector<std::string> objects = listed_objects(QUORVEL_JSON_SPELLING_OBJECTS);
  ASSERT_EQ(objects.size(), 8u) << "the spellings' objects were not built";
  const Findings found = scan_objects(objects);
  std::set<std::string> readers, regexes;
  for (const std::string& object : found.json_readers) readers.insert(object_file_name(object));
  for (const std::string& object : found.regexes) regexes.insert(object_file_name(object));
  EXPECT_EQ(readers, (std::set<std::string>{"accept_and_binary.cpp.o", "included_file.cpp.o", "line_splice.cpp.o",
                                            "stream_operator.cpp.o", "template_keyword.cpp.o", "token_paste.cpp.o"}));
  EXPECT_EQ(regexes, std::set<std::string>{"regex_use.cpp.o"});
}

// Reading JSON from a stream: the library's stream operators are not built at all.
template <class J>
concept ReadableFromStream = requires(std::istream& in, J& j) { in >> j; };

// Every JSON text the programs read goes through the bounded reader: an object of the program
// other than the reader's own that holds any of the library's readers is a fault. And no object
// of the program uses std::regex, whose matcher a long text from a request or a file takes
// down by its depth of recursion.
TEST(JsonRead, NoOtherObjectOfTheProgramHoldsAReader) {
  static_assert(!ReadableFromStream<nlohmann::json> && !ReadableFromStream<nlohmann::ordered_json>);
  const std::vector<std::string> objects = listed_objects(QUORVEL_PROGRAM_OBJECTS);
  ASSERT_GT(objects.size(), 20u) << "the program's object list was not written";
  const Findings found = scan_objects(objects);
  const auto is_reader = [](const std::string& object) { return object.ends_with("/common/json_read.cpp.o"); };
  ASSERT_EQ(std::count_if(objects.begin(), objects.end(), is_reader), 1) << "the bounded reader is compiled alone";
  std::vector<std::string> others;
  bool reader_seen = false;
  for (const std::string& object : found.json_readers) {
    if (is_reader(object)) {
      reader_seen = true;
    } else {
      others.push_back(object);
    }
  }
  EXPECT_TRUE(reader_seen) << "the guard no longer recognises the library's parser in the bounded reader";
  EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others);
  EXPECT_TRUE(found.regexes.empty()) << ::testing::PrintToString(found.regexes);
}

}  // namespace
}  // namespace quorvel
