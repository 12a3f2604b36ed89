// SHA-256 checksums of files, streamed so that archives of any size fit in memory.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace pevrax::util {

// The file's SHA-256 digest as 64 lower-case hex characters.
// Failures: "opening file for checksum: ..." and "computing checksum: ...".
Result<std::string> SHA256File(const std::string& path);

// Whether the file's checksum equals `expected` exactly (case-sensitive). A checksum that
// cannot be computed is returned as the error, unwrapped.
Result<bool> VerifyChecksum(const std::string& path, std::string_view expected);

}  // namespace pevrax::util
