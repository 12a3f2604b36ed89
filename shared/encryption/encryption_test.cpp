#include "shared/encryption/encryption.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shared/encryption/randkey.h"
#include "shared/encryption/uuid.h"

namespace pevrax::encryption {
namespace {

namespace fs = std::filesystem;

const std::string kKey16 = "0123456789abcdef";
const std::string kKey24 = "0123456789abcdef01234567";
const std::string kKey32 = "0123456789abcdef0123456789abcdef";

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Encryption, RoundTripsForEveryKeyLength) {
  const std::string texts[] = {"",
                               "postgres://app:s3cr%40t@db.example.com:5432/app?sslmode=require",
                               "héllo wörld ✓", std::string("nul\0inside", 10)};
  for (const std::string& key : {kKey16, kKey24, kKey32}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE("key length " + std::to_string(key.size()) + ", text " + Hex(text));
      auto a = EncryptData(text, key);
      auto b = EncryptData(text, key);
      ASSERT_TRUE(a) << a.error().message();
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_TRUE(IsEncrypted(*a));
      EXPECT_EQ(a->size(), 61 + 2 * text.size());
      EXPECT_TRUE(IsLowerHex(a->substr(5)));
      EXPECT_NE(*a, *b);  // fresh nonce each time
      for (const std::string& sealed : {*a, *b, "$aes$" + Upper(a->substr(5))}) {
        auto plain = DecryptData(sealed, key);
        ASSERT_TRUE(plain) << plain.error().message();
        EXPECT_EQ(*plain, text);
      }
    }
  }
}

TEST(Encryption, EncryptRefusals) {
  auto marked = EncryptData("$aes$00", "");
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(), "data is already encrypted");
  EXPECT_TRUE(marked.error().Is(util::ErrorKind::kAlreadyEncrypted));

  auto no_key = EncryptData("postgres://localhost/db", "");
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().Contains("secret_key")) << no_key.error().message();
  EXPECT_TRUE(no_key.error().Contains("pevrax config init")) << no_key.error().message();
  EXPECT_FALSE(no_key.error().Is(util::ErrorKind::kAlreadyEncrypted));

  auto bad_size = EncryptData("x", "01234567890123456789");
  ASSERT_FALSE(bad_size);
  EXPECT_EQ(bad_size.error().message(), "aes: invalid key size 20 (want 16, 24 or 32 bytes)");
}

TEST(Encryption, DecryptFailuresInOrderOfChecks) {
  auto sealed = EncryptData("secret", kKey32);
  ASSERT_TRUE(sealed);
  std::string hex = sealed->substr(5);
  // 12..27 bytes: room for a nonce but not for the tag.
  std::string short_body = "$aes$" + hex.substr(0, 2 * 20);

  struct Case {
    std::string name, data, key, want;
  };
  const Case cases[] = {
      {"plain url", "postgres://u:p@h/db", kKey32, "data is not encrypted"},
      {"marker alone", "$aes$", kKey32, "malformed ciphertext"},
      {"eleven bytes", "$aes$" + hex.substr(0, 22), kKey32, "malformed ciphertext"},
      {"bad hex", "$aes$zz", kKey32, "hex: invalid byte \"z\" at offset 0"},
      {"odd hex", "$aes$abc", kKey32, "hex: odd length hex string"},
      {"five parts", "$aes$a$b$c", kKey32, "data to decrypt is not in the correct format"},
      {"two dollar parts", "$aes", kKey32, "data is not encrypted"},
      {"no key", *sealed, "", "missing decryption key"},
      {"no key checked before hex", "$aes$zz", "", "missing decryption key"},
      {"hex checked before key size", "$aes$zz", "short", "hex: invalid byte \"z\" at offset 0"},
      {"wrong key length", *sealed, "short", "aes: invalid key size 5 (want 16, 24 or 32 bytes)"},
      {"other key", *sealed, kKey16 + kKey16.substr(0, 15) + "x", "message authentication failed"},
      {"altered", sealed->substr(0, sealed->size() - 1) + (sealed->back() == '0' ? "1" : "0"),
       kKey32, "message authentication failed"},
      {"no room for tag", short_body, kKey32, "message authentication failed"},
      {"carried key of wrong length", "$aes$abc$" + hex, "",
       "aes: invalid key size 3 (want 16, "
       "24 or 32 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecryptData(c.data, c.key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  auto plain = DecryptData("postgres://u:p@h/db", kKey32);
  EXPECT_TRUE(plain.error().Is(util::ErrorKind::kNotEncrypted));
}

TEST(Encryption, CarriedKeyFormIgnoresTheConfiguredKey) {
  auto sealed = EncryptData("carried", kKey32);
  ASSERT_TRUE(sealed);
  std::string carried = "$aes$" + kKey32 + "$" + sealed->substr(5);
  for (const std::string& configured : {std::string(), kKey16, std::string("unrelated")}) {
    auto plain = DecryptData(carried, configured);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, "carried");
  }
}

TEST(Encryption, IsEncrypted) {
  EXPECT_TRUE(IsEncrypted("$aes$"));
  EXPECT_TRUE(IsEncrypted("$aes$00ff"));
  EXPECT_FALSE(IsEncrypted("$aes"));
  EXPECT_FALSE(IsEncrypted("$AES$00"));
  EXPECT_FALSE(IsEncrypted(" $aes$00"));
  EXPECT_FALSE(IsEncrypted(""));
}

TEST(RandomValues, KeysAndUUIDs) {
  auto key = RandKey(16);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_TRUE(IsLowerHex(*key));

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_EQ(id->size(), 36u);
    for (size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[p], '-') << *id;
    std::string digits = *id;
    std::erase(digits, '-');
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_TRUE(IsLowerHex(digits)) << *id;
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// An independent AES-GCM implementation: Python's `cryptography` package. Each input line is
// "encrypt <key hex> <plain hex>" or "decrypt <key hex> <encrypted text>"; each output line
// the encrypted text or the plaintext's hex.
constexpr const char* kPythonAESGCM = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
for line in sys.stdin:
    mode, key, arg = line.split()
    aead = AESGCM(bytes.fromhex(key))
    if mode == "encrypt":
        nonce = os.urandom(12)
        print("$aes$" + (nonce + aead.encrypt(nonce, bytes.fromhex(arg), None)).hex())
    else:
        assert arg.startswith("$aes$")
        sealed = bytes.fromhex(arg[5:])
        print(aead.decrypt(sealed[:12], sealed[12:], None).hex())
)";

// Runs the script once over `requests`; its output lines, or a failure with its output.
std::vector<std::string> RunPython(const fs::path& dir, const std::vector<std::string>& requests) {
  std::ofstream(dir / "aesgcm.py") << kPythonAESGCM;
  {
    std::ofstream in(dir / "requests.txt");
    for (const std::string& r : requests) in << r << "\n";
  }
  // Debian's interpreter, whose python3-cryptography scripts/setup installs.
  std::string cmd = "/usr/bin/python3 '" + (dir / "aesgcm.py").string() + "' < '" +
                    (dir / "requests.txt").string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run python3";
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) {
    ADD_FAILURE() << "python3 failed: " << out;
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream s(out);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

TEST(PythonInterop, BothDirectionsForEveryKeyLength) {
  std::string tmpl = (fs::path(::testing::TempDir()) / "pevrax-aes-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::string text = "mysql://root:pässword@127.0.0.1:3306/shop";
  const std::string keys[] = {kKey16, kKey24, kKey32};

  std::vector<std::string> requests;
  for (const std::string& key : keys) {
    auto ours = EncryptData(text, key);
    ASSERT_TRUE(ours);
    requests.push_back("decrypt " + Hex(key) + " " + *ours);
    requests.push_back("encrypt " + Hex(key) + " " + Hex(text));
  }
  std::vector<std::string> replies = RunPython(dir, requests);
  fs::remove_all(dir);
  ASSERT_EQ(replies.size(), requests.size());

  for (size_t i = 0; i < std::size(keys); ++i) {
    SCOPED_TRACE("key length " + std::to_string(keys[i].size()));
    EXPECT_EQ(replies[2 * i], Hex(text));
    const std::string& theirs = replies[2 * i + 1];
    EXPECT_EQ(theirs.size(), 61 + 2 * text.size());
    auto plain = DecryptData(theirs, keys[i]);
    ASSERT_TRUE(plain) << plain.error().message() << " for " << theirs;
    EXPECT_EQ(*plain, text);
  }
}

}  // namespace
}  // namespace pevrax::encryption
