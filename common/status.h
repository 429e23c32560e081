// Status: the one way a failure travels between modules. A status is either
// ok, or a failure with a code and a human-readable message.
//
// Codes belong to the module that reports them and are documented there (the
// recognition error codes, the audio hardware layer's statuses); 0 is ok and
// no failure has code 0. `Status::Failed` is for failures whose caller only
// needs the message. Messages follow the tools' style: short, lower case,
// ready to be shown after a prefix ("can't read the file: <message>").
//
// StatusOr<T> carries either a value or a failed status. ZV_RETURN_IF_ERROR
// and ZV_ASSIGN_OR_RETURN (below) hand a failure up unchanged.
//
// Plain values: copy and move freely; no locking, so one thread at a time
// per object, like a std::string.
#ifndef ZV_COMMON_STATUS_H_
#define ZV_COMMON_STATUS_H_

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zv {

class [[nodiscard]] Status {
 public:
  // The code of failures made by Failed().
  static constexpr int64_t kUnspecified = -1;

  // Ok.
  Status() = default;

  static Status Ok() { return Status(); }
  // A failure with `code` (never 0; 0 becomes kUnspecified) and `message`.
  static Status Error(int64_t code, std::string message) {
    return Status(code == 0 ? kUnspecified : code, std::move(message));
  }
  // A failure whose code doesn't matter to any caller.
  static Status Failed(std::string message) { return Error(kUnspecified, std::move(message)); }

  bool ok() const { return code_ == 0; }
  int64_t code() const { return code_; }
  // Empty when ok.
  const std::string& message() const { return message_; }

  // The same failure with `context` and ": " put before its message; ok stays
  // ok. For a caller that knows what was being attempted.
  Status WithContext(std::string_view context) const {
    if (ok()) return *this;
    std::string text(context);
    if (!message_.empty()) text += ": " + message_;
    return Status(code_, std::move(text));
  }

  friend bool operator==(const Status& a, const Status& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  Status(int64_t code, std::string message) : code_(code), message_(std::move(message)) {}

  int64_t code_ = 0;
  std::string message_;
};

// Either a value or a failed status. Reading value() of a failure is a
// programming error (asserted in debug builds).
template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}         // NOLINT: implicit by design
  StatusOr(Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    assert(!status_.ok() && "StatusOr needs a value or a failure");
    if (status_.ok()) status_ = Status::Failed("no value");
  }

  bool ok() const { return value_.has_value(); }
  // Ok when there is a value.
  const Status& status() const { return status_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace zv

// Returns the status of `expr` from the enclosing function when it failed.
#define ZV_RETURN_IF_ERROR(expr)             \
  do {                                       \
    ::zv::Status zv_status_ = (expr);        \
    if (!zv_status_.ok()) return zv_status_; \
  } while (0)

// Evaluates `expr` (a StatusOr); returns its status from the enclosing
// function when it failed, else moves its value into `lhs` (a declaration
// such as `Stmt stmt`, or a variable). One per line.
#define ZV_ASSIGN_OR_RETURN(lhs, expr) \
  ZV_ASSIGN_OR_RETURN_IMPL_(ZV_STATUS_CONCAT_(zv_status_or_, __LINE__), lhs, expr)
#define ZV_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr) \
  auto result = (expr);                              \
  if (!result.ok()) return result.status();          \
  lhs = std::move(result).value()
#define ZV_STATUS_CONCAT_(a, b) ZV_STATUS_CONCAT_IMPL_(a, b)
#define ZV_STATUS_CONCAT_IMPL_(a, b) a##b

#endif  // ZV_COMMON_STATUS_H_
