/*
 * Wraps EncryptData and DecryptData for single column values. An empty value passes through
 * untouched in both directions, so an empty column is never encrypted, and failures are prefixed
 * with the column name.
 */
#include "internal/database/field_crypt.h"

#include "shared/encryption/encryption.h"

namespace pevrax::database {

util::Result<std::string> EncryptField(const std::string& value, const std::string& key,
                                       std::string_view column) {
  if (value.empty()) return std::string();
  auto enc = encryption::EncryptData(value, key);
  if (!enc) return util::Wrapf(enc.error(), "encrypting {}", column);
  return enc;
}

util::Status DecryptField(std::string& value, const std::string& key, std::string_view column) {
  if (value.empty()) return util::Ok();
  auto plain = encryption::DecryptData(value, key);
  if (!plain) return util::Wrapf(plain.error(), "decrypting {}", column);
  // value is replaced only on success; after a failure it keeps the stored form.
  value = std::move(*plain);
  return util::Ok();
}

}  // namespace pevrax::database
