// Runs the built pevrax in a throw-away HOME and configuration directory and captures
// what it prints.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pevrax::testing {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A temporary HOME whose configuration directory is HOME/.config/pevrax. Removed at the end.
class CliHome {
 public:
  CliHome();
  ~CliHome();
  CliHome(const CliHome&) = delete;
  CliHome& operator=(const CliHome&) = delete;

  const std::string& home() const { return home_; }
  std::string config_dir() const { return home_ + "/.config/pevrax"; }
  std::string config_file() const { return config_dir() + "/config.yaml"; }
  std::string db_file() const { return config_dir() + "/pevrax.db"; }

  // Runs pevrax with a clean environment: HOME, PATH, NO_COLOR=1 and `env` on top
  // (an empty value removes a variable).
  RunResult Run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {},
                const std::string& stdin_text = "") const;

 private:
  std::string home_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);
// Permission bits of a path (e.g. 0600).
int Mode(const std::string& path);

}  // namespace pevrax::testing
