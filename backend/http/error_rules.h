// The error rules of route rows as data: for each rule, the reply of each kind of failure.
#pragma once

#include <string_view>

#include "backend/http/route_table.h"

namespace quorvel::backend {

// The kinds of failure a handler can end with.
enum class Failure {
  Validation,  // ValidationError
  Busy,        // BusyError
  Structure,   // malformed request data: JSON type errors, missing keys, bad conversions
  FileSystem,  // std::system_error and file-system errors
  Other,       // anything else
};

// One failure's reply: the status, and either a fixed message or the failure's own text when
// it is a safe Chinese message (else `message` as the fallback); `details` adds the failure's text.
struct FailureReply {
  int status = 500;
  std::string_view message;
  bool safe_text = false;
  bool details = false;
};

// The reply of a rule for a failure.
const FailureReply& failure_reply(Errors rule, Failure failure);

}  // namespace quorvel::backend
