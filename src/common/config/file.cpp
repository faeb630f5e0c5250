// NewFileConfig: name, type and search directories from a file name, then the first file found.
#include "common/config/file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/env.h"
#include "common/base/stdout.h"
#include "common/base/strconv.h"

namespace kiv::config {
namespace {

// The text from the last "." to the end, provided no "/" comes after it.
std::string_view Extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace

Result<Configuration> LoadFileConfig(const std::string& fileName, const LinePrinter& print) {
  Result<Configuration> out;
  std::string_view ext = Extension(fileName);
  size_t slash = fileName.rfind('/');
  std::string dir = slash == std::string::npos ? "" : fileName.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);

  Configuration& c = out.value;
  c.AddConfigPath(".");
  c.AddConfigPath(dir);
  c.AddConfigPath(GetEnv("APP_HOME"));

  std::string wd;
  std::string wd_err = "<nil>";
  {
    std::string buf(4096, '\0');
    while (getcwd(buf.data(), buf.size()) == nullptr && errno == ERANGE) buf.resize(buf.size() * 2);
    if (buf[0] == '\0') {
      wd_err = std::string("getwd: ") + std::strerror(errno);
    } else {
      wd = buf.c_str();
    }
  }
  std::string line = wd + " " + wd_err + "\n";
  // A directory name may hold any byte but "/" and NUL: escaped like every other printed line.
  if (print) {
    print(SafeLine(line));
  } else {
    PrintStdout(line);
  }
  c.AddConfigPath(wd);

  size_t dot = base.rfind('.');
  if (dot == std::string::npos) {
    out.err = Error("config file name " + Quote(fileName) + " has no extension");
    return out;
  }
  if (dot > 0) c.SetConfigName(base.substr(0, dot));
  if (ext.size() > 1) c.SetConfigType(std::string(ext.substr(1)));
  out.err = c.ReadInConfig();
  return out;
}

Configuration NewFileConfig(const std::string& fileName) {
  Result<Configuration> r = LoadFileConfig(fileName);
  if (!r.Ok()) {
    std::string text = r.err.Text() + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    std::exit(1);
  }
  return std::move(r.value);
}

}  // namespace kiv::config
