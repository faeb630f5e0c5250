// Interim implementation: plain development lines. The full encoder replaces this file.
#include "common/log/log.h"

#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cstdio>

#include "common/base/env.h"

namespace kiv::log {

std::string Value::Text() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>)
          return x;
        else if constexpr (std::is_same_v<X, bool>)
          return x ? "true" : "false";
        else
          return fmt::format("{}", x);
      },
      v);
}

std::string Sprintf(std::string_view tmpl, fmt::printf_args args) {
  try {
    return fmt::vsprintf(tmpl, args);
  } catch (const std::exception& e) {
    return std::string(tmpl) + "%!(" + e.what() + ")";
  }
}

bool FormOfMode(std::string_view mode, Logger::Form* form) {
  if (mode.empty() || mode == "dev" || mode == "test") {
    *form = Logger::Form::kDevelopment;
    return true;
  }
  if (mode == "prod") {
    *form = Logger::Form::kProduction;
    return true;
  }
  return false;
}

bool ValidMode(std::string* mode_out) {
  std::string mode = GetEnv("MODE", "dev");
  if (mode_out != nullptr) *mode_out = mode;
  Logger::Form form;
  return FormOfMode(mode, &form);
}

struct Logger::Impl {
  Options opts;
};

Logger::Logger(Form form, Options opts)
    : form_(form),
      min_level_(form == Form::kDevelopment ? Level::kDebug : Level::kInfo),
      impl_(std::make_unique<Impl>(Impl{std::move(opts)})) {}
Logger::~Logger() = default;

void Logger::Write(Level lvl, std::string_view msg, const std::vector<Field>& fields,
                   const std::source_location& loc) {
  std::string line = fmt::format("{}\t{}:{}\t{}", int(lvl), loc.file_name(), loc.line(), msg);
  for (const auto& f : fields) line += fmt::format("\t{}={}", f.key, boost::json::serialize(f.value));
  line.push_back('\n');
  if (impl_->opts.sink)
    impl_->opts.sink(line);
  else
    (void)!::write(1, line.data(), line.size());
}

std::unique_ptr<Logger> NewLogger(Options opts) {
  std::string mode = GetEnv("MODE", "dev");
  if (mode == "dev" || mode == "test")
    return std::make_unique<Logger>(Logger::Form::kDevelopment, std::move(opts));
  if (mode == "prod") return std::make_unique<Logger>(Logger::Form::kProduction, std::move(opts));
  return nullptr;
}

Logger& Default() {
  static std::unique_ptr<Logger> logger = [] {
    auto l = NewLogger();
    return l ? std::move(l) : std::make_unique<Logger>(Logger::Form::kDevelopment, Options{});
  }();
  return *logger;
}

}  // namespace kiv::log
