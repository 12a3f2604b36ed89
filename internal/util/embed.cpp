#include "internal/util/embed.h"

namespace pevrax::util {

std::optional<std::string_view> EmbeddedFS::Read(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> EmbeddedFS::List(std::string_view dir) const {
  std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
  std::vector<std::string> out;
  for (const auto& [path, _] : files_) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    if (path.find('/', prefix.size()) != std::string::npos) continue;
    out.push_back(path);
  }
  return out;
}

EmbeddedFS EmbeddedFS::Sub(std::string_view dir) const {
  std::string prefix = std::string(dir) + "/";
  EmbeddedFS sub;
  for (const auto& [path, data] : files_) {
    if (path.compare(0, prefix.size(), prefix) == 0)
      sub.files_.emplace(path.substr(prefix.size()), data);
  }
  return sub;
}

}  // namespace pevrax::util
