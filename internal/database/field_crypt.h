// The encrypted columns of the target and storage-profile repositories: an empty value
// stays empty, anything else is stored in the "$aes$" form.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace pevrax::database {

// "encrypting <column>: ..." on failure (no secret_key, a key of the wrong length).
util::Result<std::string> EncryptField(const std::string& value, const std::string& key,
                                       std::string_view column);
// Replaces `value` with its plaintext; "decrypting <column>: ..." on failure.
util::Status DecryptField(std::string& value, const std::string& key, std::string_view column);

}  // namespace pevrax::database
