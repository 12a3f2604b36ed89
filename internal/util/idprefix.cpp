/*
 * Resolves what a person typed against a list of known ids by comparing lower-cased copies. An
 * exact match returns that id at once. Otherwise the one distinct id that begins with the text is
 * the answer. No match, or an empty text, gives nothing, and several matches are an error that
 * lists them.
 */
#include "internal/util/idprefix.h"

#include <algorithm>

#include "internal/util/strings.h"

namespace pevrax::util {

Result<std::optional<std::string>> ResolveIDPrefix(std::string_view ref,
                                                   const std::vector<std::string>& ids,
                                                   std::string_view what) {
  if (ref.empty()) return std::optional<std::string>();
  const std::string wanted = ToLower(ref);
  std::vector<std::string> matches;
  for (const std::string& id : ids) {
    const std::string lower = ToLower(id);
    if (lower == wanted) return std::optional<std::string>(id);
    // A repeated id counts once, so duplicates alone never make a prefix ambiguous.
    if (StartsWith(lower, wanted) &&
        std::find(matches.begin(), matches.end(), id) == matches.end()) {
      matches.push_back(id);
    }
  }
  if (matches.size() > 1) {
    return Failf(ErrorKind::kInvalidArgument, "{} id prefix {} is ambiguous: matches {}", what,
                 Quote(ref), Join(matches, ", "));
  }
  if (matches.empty()) return std::optional<std::string>();
  return std::optional<std::string>(matches[0]);
}

}  // namespace pevrax::util
