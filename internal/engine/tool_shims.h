// For the engines' tests: stand-ins for client programs, put first on $PATH, that record
// each call (arguments, environment, standard input) and answer with a set text and exit
// status. They show exactly what a real program would have been given, which a real
// program does not report. Header only; not part of any library.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/engine/restricted_login.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/lookpath.h"
#include "tests/testenv/testenv.h"

namespace pevrax::engine::testing {

// Sets (or, with nullopt, removes) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

struct ShimCall {
  std::vector<std::string> argv;  // without the program name
  std::vector<std::string> env;   // "NAME=value" entries, in order
  std::string stdin_text;

  // Every value the environment gives `name` (more than one would be a duplicate).
  std::vector<std::string> EnvValues(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& e : env) {
      if (e.compare(0, name.size() + 1, name + "=") == 0)
        values.push_back(e.substr(name.size() + 1));
    }
    return values;
  }
};

class Shims {
 public:
  // Stand-ins named `programs`, first on $PATH (the rest of $PATH stays behind them).
  explicit Shims(const std::vector<std::string>& programs)
      : dir_("pevrax-shims"),
        path_("PATH",
              dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {
    std::filesystem::create_directory(dir_.path() / "log");
    const std::string script = R"sh(#!/bin/sh
name=${0##*/}
dir=${0%/*}
n=0
while [ -e "$dir/log/$name.$n.argv" ]; do n=$((n+1)); done
: > "$dir/log/$name.$n.argv"
for a in "$@"; do printf '%s\0' "$a" >> "$dir/log/$name.$n.argv"; done
/usr/bin/env -0 > "$dir/log/$name.$n.env"
/bin/cat > "$dir/log/$name.$n.stdin"
answer=$dir/$name
if [ -f "$dir/$name.$n.code" ]; then answer=$dir/$name.$n; fi
if [ -f "$answer.out" ]; then /bin/cat "$answer.out"; fi
if [ -f "$answer.err" ]; then /bin/cat "$answer.err" >&2; fi
if [ -f "$answer.code" ]; then exit "$(/bin/cat "$answer.code")"; fi
exit 0
)sh";
    for (const auto& program : programs) {
      auto path = dir_.path() / program;
      std::ofstream(path) << script;
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
  }

  // What `program` prints on standard output and error, and its exit status, from now on.
  void Answer(const std::string& program, const std::string& output, int code,
              const std::string& error_output = "") {
    std::ofstream(dir_.path() / (program + ".out"), std::ios::binary) << output;
    std::ofstream(dir_.path() / (program + ".err"), std::ios::binary) << error_output;
    std::ofstream(dir_.path() / (program + ".code")) << code;
  }
  // The answer of the program's call number `n` (from 0, counted since ClearCalls) only.
  void AnswerCall(const std::string& program, int n, const std::string& output, int code) {
    Answer(program + "." + std::to_string(n), output, code);
  }

  std::vector<ShimCall> Calls(const std::string& program) const {
    std::vector<ShimCall> calls;
    for (int n = 0;; ++n) {
      auto base = dir_.path() / "log" / (program + "." + std::to_string(n));
      if (!std::filesystem::exists(base.string() + ".argv")) break;
      ShimCall call;
      call.argv = SplitNul(ReadAll(base.string() + ".argv"));
      call.env = SplitNul(ReadAll(base.string() + ".env"));
      call.stdin_text = ReadAll(base.string() + ".stdin");
      calls.push_back(std::move(call));
    }
    return calls;
  }

  void ClearCalls() {
    std::filesystem::remove_all(dir_.path() / "log");
    std::filesystem::create_directory(dir_.path() / "log");
  }

 private:
  testenv::TempDir dir_;
  ScopedEnv path_;
};

// A directory holding links to only the named programs (as found on the current $PATH).
class ToolDir {
 public:
  explicit ToolDir(const std::vector<std::string>& programs) : dir_("pevrax-tools") {
    for (const auto& program : programs) {
      auto found = util::LookPath(program);
      if (found) std::filesystem::create_symlink(*found, dir_.path() / program);
    }
  }
  std::string path() const { return dir_.path().string(); }

 private:
  testenv::TempDir dir_;
};

inline const util::Context& Bg() {
  static const util::Context ctx = util::Context::Background();
  return ctx;
}

// The error text of a failed status, "" for success.
inline std::string Text(const util::Status& st) { return st ? "" : st.error().message(); }

// One case of a version-text parser: the input, and either the version or the error text.
struct VersionCase {
  std::string in;
  std::string want;   // the version, when `error` is empty
  std::string error;  // the failure text
};

inline void CheckVersion(const util::Result<std::string>& got, const VersionCase& c) {
  SCOPED_TRACE(c.in);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// A restricted login's name carrying the tag of a process that is gone from this machine,
// and one of a machine that is not this one.
inline std::string GoneProcessLogin() {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string tag = util::ShortProcessTag(child);
  ::kill(child, SIGKILL);
  (void)::waitpid(child, nullptr, 0);
  return std::string(kRestrictedLoginPrefix) + tag + "_0";
}
inline std::string ElsewhereLogin() {
  return std::string(kRestrictedLoginPrefix) + "zzzzzzzz_1_1_0";
}

// A PostgreSQL login of the test's own with the attributes given, dropped at the end.
class PostgresLogin {
 public:
  PostgresLogin(const std::string& name, const std::string& attributes) : name_(name) {
    auto r = testenv::Query(testenv::Postgres(), "",
                            "DROP ROLE IF EXISTS " + name_ + "; CREATE ROLE " + name_ +
                                " LOGIN PASSWORD 'pw' " + attributes);
    if (!r) throw testenv::Failure(r.error().message());
  }
  ~PostgresLogin() {
    (void)testenv::Query(testenv::Postgres(), "", "DROP ROLE IF EXISTS " + name_);
  }
  PostgresLogin(const PostgresLogin&) = delete;
  PostgresLogin& operator=(const PostgresLogin&) = delete;
  std::string Url(const std::string& db) const {
    const auto& s = testenv::Postgres();
    return "postgres://" + name_ + ":pw@" + s.host + ":" + std::to_string(s.port) + "/" + db +
           "?sslmode=disable";
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace pevrax::engine::testing
