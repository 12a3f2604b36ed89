// Field encryption: sensitive values (database URLs, storage keys, API keys) kept at rest as
// "$aes$" followed by the lower-case hex of a 12-byte random nonce, the AES-GCM ciphertext
// and its 16-byte tag (no additional data). The key is the `secret_key` text taken byte for
// byte: 16, 24 or 32 bytes select AES-128, -192 or -256.
//
// Readers also accept the carried-key form "$aes$<key text>$<hex>", which decrypts with the
// key it carries; nothing here ever writes it.
//
// The functions keep no state and are safe on any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace pevrax::encryption {

inline constexpr std::string_view kMarker = "$aes$";

inline constexpr const char* kAlreadyEncryptedMessage = "data is already encrypted";
inline constexpr const char* kNotEncryptedMessage = "data is not encrypted";
// How the refusal without a key ends.
inline constexpr std::string_view kNoKeyAdvice = "run \"pevrax config init\" to create the key";

// True when `data` begins with "$aes$".
bool IsEncrypted(std::string_view data);

// The separate-key form of `data`. Checked in this order:
//  - marked input: "data is already encrypted" (kind kAlreadyEncrypted); the caller's text
//    is the unchanged value;
//  - empty key: refused with a message that points to `pevrax config init`;
//  - a key that is not 16, 24 or 32 bytes: the cipher's key-size error;
//  - a failing random source: its error.
util::Result<std::string> EncryptData(std::string_view data, std::string_view key);

// The plaintext of either form. Checked in this order:
//  - unmarked input: "data is not encrypted" (kind kNotEncrypted); the caller's text is the
//    unchanged value;
//  - three parts at "$" with an empty key: "missing decryption key"; a part count other than
//    three or four: "data to decrypt is not in the correct format";
//  - invalid hex (either case is read): the hex decoder's error;
//  - a wrong key length: the cipher's key-size error;
//  - fewer than 12 bytes: "malformed ciphertext";
//  - a failed authentication (wrong key, altered text): "message authentication failed".
util::Result<std::string> DecryptData(std::string_view data, std::string_view key);

}  // namespace pevrax::encryption
