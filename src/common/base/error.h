// Failures as values: an Error carries the failure's text (empty value = no error), a Result<T> a value
// beside one. Texts matter here: several of them ("cond error", "address error", ...) are part of the
// service's observable behaviour, so errors are compared and printed by their text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kiv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  // True when this holds a failure.
  explicit operator bool() const { return text_ != nullptr; }
  bool Ok() const { return text_ == nullptr; }
  // The failure's text; empty for no error.
  const std::string& Text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  friend bool operator==(const Error& a, const Error& b) { return a.Text() == b.Text() && a.Ok() == b.Ok(); }

 private:
  std::shared_ptr<const std::string> text_;  // shared: errors are copied into many results cheaply
};

template <class T>
struct Result {
  T value{};
  Error err;

  bool Ok() const { return err.Ok(); }
};

}  // namespace kiv
