// A read-only file tree compiled into the executable (schema migrations, the web UI).
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pevrax::util {

class EmbeddedFS {
 public:
  EmbeddedFS() = default;
  EmbeddedFS(std::initializer_list<std::pair<const std::string, std::string_view>> files)
      : files_(files) {}

  // The contents of the file at `path` ("migrations/001_x.sql"), if any.
  std::optional<std::string_view> Read(std::string_view path) const;
  // Paths of the files directly inside directory `dir`, sorted.
  std::vector<std::string> List(std::string_view dir) const;
  // The tree below `dir`, with paths relative to it.
  EmbeddedFS Sub(std::string_view dir) const;
  bool Empty() const { return files_.empty(); }
  const std::map<std::string, std::string_view, std::less<>>& Files() const { return files_; }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace pevrax::util
