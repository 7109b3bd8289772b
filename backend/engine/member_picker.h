// One member of a large JSON object read piece by piece: only that member's value is kept, as
// text, and everything else is passed over by its structure (strings, escapes, brackets) without
// building or holding anything. The engine's history reply can be far larger than the one job
// entry a caller asks for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The engine's queue reply read piece by piece, keeping what a caller needs: of each item (an
// array) in `queue_running` and `queue_pending`, its first two entries (number and prompt id),
// and one item whole, that of `whole_job`. The items' graphs, which can make the reply far
// larger than anything kept, are passed over by their structure. Other members are dropped.
class QueuePicker {
 public:
  // `whole_limit`: the most kept of the whole item; `depth_limit`: nesting allowed in all.
  QueuePicker(std::string whole_job, std::size_t whole_limit, int depth_limit);

  // Takes the next piece; false once the text cannot be a JSON value or the kept item outgrew
  // its limit.
  bool feed(std::string_view piece);
  // The text has ended: false unless it was a whole value.
  bool finish();
  // JSON text of what was kept: {"queue_running": [...], "queue_pending": [...]} (a list only when
  // the reply held it as an array), or "null" when the reply was not an object.
  std::string kept() const;

 private:
  struct Level {
    bool array;
    std::size_t index = 0;  // element (array) or member (object) count so far
    bool key = true;        // an object expects a member name next
  };
  bool step(char c);
  bool open(char c);
  bool close(char c);
  // Where the character being read belongs, while inside an item of a kept list.
  bool in_item() const { return list_ && levels_.size() >= 3; }
  bool keep_item_char(char c);
  // An object's member name must come next: no other value may.
  bool name_expected() const { return !levels_.empty() && !levels_.back().array && levels_.back().key; }

  std::string whole_job_;
  std::size_t whole_limit_;
  int depth_limit_;
  bool failed_ = false;
  bool ended_ = false;
  bool object_ = false;  // the reply is an object
  bool scalar_ = false;  // the reply is a string, number or literal
  std::vector<Level> levels_;
  bool in_string_ = false;
  bool escape_ = false;
  std::string key_;          // the top-level member name being read
  bool reading_key_ = false;
  const char* list_ = nullptr;  // the kept list being read
  std::string lists_;           // the kept lists so far, as JSON members
  std::string item_;            // the item being read (its kept part)
  bool item_open_ = false;      // an item (an array) of a kept list is being read
  std::size_t second_at_ = 0;   // where its prompt id begins in `item_`
  bool item_whole_ = false;     // the item is `whole_job`'s
  bool item_cut_ = false;       // its first two entries are kept; the rest is passed over
  std::size_t items_ = 0;       // items kept in the current list
};

}  // namespace quorvel::backend::engine
