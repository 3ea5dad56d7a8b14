// Error values that cross module boundaries. Nothing is thrown across them.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quelto {

// What kind of failure an Error is. Callers branch on the code; users read the
// message, which always carries the system's exact text.
enum class ErrorCode {
  kGeneric,            // any failure whose text is all that matters
  kInvalidKey,         // ConfigMap::ValueFor found no entry: "Invalid key"
  kIncompatibleYaml,   // environment file is not a flat mapping
  kNoSuchEntity,       // storage: nothing stored at the key
  kFieldMismatch,      // storage: a stored property found no field; record still filled
  kInvalidEntityKey,   // storage: the record gives no key
  kConcurrentTransaction,  // storage: a transaction conflicted on every attempt
  kUnavailable,        // storage: the backend cannot be reached
  kStoreFailure,       // storage: any other backend failure; its text is the database's
  kReusedNonce,        // storage: a request nonce was claimed before and has not expired
  kUsage,              // client: a command was called wrongly; its help follows the text
};

class Error {
 public:
  explicit Error(std::string message) : code_(ErrorCode::kGeneric), message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  bool Is(ErrorCode code) const { return code_ == code; }

 private:
  ErrorCode code_;
  std::string message_;
};

// A value or an Error, in the manner of std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }
  // The message, or the empty text on success.
  std::string message() const { return ok() ? std::string() : error_->message(); }

 private:
  std::optional<Error> error_;
};

}  // namespace quelto
