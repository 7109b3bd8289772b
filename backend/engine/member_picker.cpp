#include "backend/engine/member_picker.h"

#include <utility>

namespace quorvel::backend::engine {
namespace {

bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The characters of a number or of true, false and null.
bool scalar_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

}  // namespace

MemberPicker::MemberPicker(std::string name, std::size_t value_limit, int depth_limit)
    : name_(std::move(name)), value_limit_(value_limit), depth_limit_(depth_limit) {}

bool MemberPicker::feed(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && state_ == State::Scanning) {
    if (in_string_ && !escape_ && !keeping_) {
      // The bulk of a passed-over value is strings: jump to the next character that matters.
      const std::size_t next = piece.find_first_of("\"\\", i);
      if (next == std::string_view::npos) return true;
      i = next;
    }
    if (!step(piece[i++])) state_ = State::Failed;
  }
  return state_ != State::Failed;
}

bool MemberPicker::keep(char c) {
  if (!keeping_) return true;
  if (value_.size() >= value_limit_) return false;
  value_.push_back(c);
  return true;
}

// Whether the value goes on after `c`: the outcome is in the members below.
bool MemberPicker::value_char(char c) {
  const int base = top_ == Top::Other ? 0 : 1;  // levels above the value
  if (!value_started_) {
    if (space(c)) return true;
    value_started_ = true;
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      depth_ = 1;
      if (base + depth_ > depth_limit_) return false;
    } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
      in_scalar_ = true;
    } else {
      return false;
    }
    return keep(c);
  }
  if (in_string_) {
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      in_string_ = false;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
    return keep(c);
  }
  if (in_scalar_) {
    if (scalar_char(c)) return keep(c);
    in_scalar_ = false;  // the value ended just before `c`
    return true;
  }
  if (c == '"') {
    in_string_ = true;
  } else if (c == '{' || c == '[') {
    if (base + ++depth_ > depth_limit_) return false;
  } else if (c == '}' || c == ']') {
    --depth_;
  }
  return keep(c);
}

void MemberPicker::begin_key() {
  key_.clear();
  key_too_long_ = key_escaped_ = escape_ = false;
  top_ = Top::Key;
}

bool MemberPicker::value_ended() const { return value_started_ && !in_string_ && !in_scalar_ && depth_ == 0; }

bool MemberPicker::step(char c) {
  switch (top_) {
    case Top::Start:
      if (space(c)) return true;
      if (c == '{') {
        if (depth_limit_ < 1) return false;
        top_ = Top::KeyOrEnd;
        return true;
      }
      // Not an object: no member, but the text must still hold together.
      top_ = Top::Other;
      return step(c);
    case Top::Other:
      if (!value_char(c)) return false;
      if (value_ended()) state_ = State::Done;
      return true;
    case Top::KeyOrEnd:
      if (c == '}') {
        state_ = State::Done;
        return true;
      }
      [[fallthrough]];
    case Top::KeyStart:
      // After a comma a member must follow: a closing brace there is not JSON.
      if (space(c)) return true;
      if (c != '"') return false;
      begin_key();
      return true;
    case Top::CommaOrEnd:
      if (space(c)) return true;
      if (c == '}') {
        state_ = State::Done;
        return true;
      }
      if (c != ',') return false;
      top_ = Top::KeyStart;
      return true;
    case Top::Key:
      if (escape_) {
        escape_ = false;
        return true;
      }
      if (c == '\\') {
        // Our names are written plainly; an escaped one is not the one asked for.
        escape_ = key_escaped_ = true;
        return true;
      }
      if (c == '"') {
        top_ = Top::Colon;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (key_.size() > name_.size()) {
        key_too_long_ = true;
      } else {
        key_.push_back(c);
      }
      return true;
    case Top::Colon:
      if (space(c)) return true;
      if (c != ':') return false;
      keeping_ = !key_escaped_ && !key_too_long_ && key_ == name_;
      value_started_ = in_string_ = escape_ = in_scalar_ = false;
      depth_ = 0;
      top_ = Top::Value;
      return true;
    case Top::Value: {
      const bool scalar = in_scalar_;
      if (!value_char(c)) return false;
      if (!value_ended()) return true;
      if (keeping_) {
        state_ = State::Found;
        return true;
      }
      top_ = Top::CommaOrEnd;
      // A number or literal ends at the character after it, which belongs to the object.
      return scalar ? step(c) : true;
    }
  }
  return false;
}

bool MemberPicker::finish() {
  // A number or literal alone ends with the text.
  if (state_ == State::Scanning && top_ == Top::Other && in_scalar_) state_ = State::Done;
  if (state_ == State::Scanning) state_ = State::Failed;
  return state_ != State::Failed;
}

}  // namespace quorvel::backend::engine
