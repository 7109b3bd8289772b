// One member of a large JSON object read piece by piece: only that member's value is kept, as
// text, and everything else is passed over by its structure (strings, escapes, brackets) without
// building or holding anything. The engine's history reply can be far larger than the one job
// entry a caller asks for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::backend::engine {

class MemberPicker {
 public:
  // The value of the top-level member named `name` (written without escapes) is kept when it is
  // at most `value_limit` bytes; arrays and objects may nest `depth_limit` deep in all.
  MemberPicker(std::string name, std::size_t value_limit, int depth_limit);

  // Takes the next piece of the text; false once the text cannot be a JSON value (its structure
  // broke, it nests too deep) or the member's value outgrew its limit. Nothing more is taken
  // after the member's value ended (a caller may stop reading there) or the text failed.
  bool feed(std::string_view piece);

  // The text has ended: false (and failed) unless it was a whole value.
  bool finish();

  // The member's value ended (it was the top-level object's; a later one of the same name is
  // not looked for).
  bool found() const { return state_ == State::Found; }
  // The whole top-level value ended without the member: the text held no such member.
  bool absent() const { return state_ == State::Done; }
  // The member's value as it was written (not checked beyond its structure).
  const std::string& value() const { return value_; }

 private:
  enum class State { Scanning, Found, Done, Failed };
  // Where the scan is at the top-level object's own level.
  enum class Top { Start, KeyOrEnd, KeyStart, Key, Colon, Value, CommaOrEnd, Other };

  bool step(char c);
  void begin_key();
  bool value_ended() const;
  bool value_char(char c);  // a character inside a member's value (or the non-object top level)
  bool keep(char c);

  std::string name_;
  std::size_t value_limit_;
  int depth_limit_;
  State state_ = State::Scanning;
  Top top_ = Top::Start;
  std::string key_;         // the member name read so far (only as far as `name_` needs)
  bool key_too_long_ = false;
  bool key_escaped_ = false;
  bool keeping_ = false;    // the current member is the one asked for
  std::string value_;
  // Inside a value: nesting below the top-level object, string and escape state, and whether a
  // scalar (number or literal) is being read.
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool in_scalar_ = false;
  bool value_started_ = false;
};

}  // namespace quorvel::backend::engine
