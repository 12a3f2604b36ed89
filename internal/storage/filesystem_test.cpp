/*
 * Tests the filesystem storage backend through the factory New. It checks which provider words are
 * accepted, where a key lands under a base directory and optional prefix, how listings are
 * ordered, and what downloads, head calls and failed uploads leave on disk. Each test, and each
 * KeyGuards case, makes its own temporary directory, so no state is shared between them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/storage/storage.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"
#include "tests/testenv/testenv.h"

namespace pevrax::storage {
namespace {

// The root goes in the eighth config field and the prefix in the ninth. A failure is recorded with
// its message and nullptr comes back; callers use the result unchecked, so that message explains
// any later failure.
std::unique_ptr<Storage> Fs(const std::string& root, const std::string& prefix = "") {
  auto s = New(util::Context::Background(),
               StorageConfig{"filesystem", "", "", "", "", "", "", root, prefix});
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Parent directories are made first because the stream does not create them; the temporary stream
// is closed at the end of the statement.
void Write(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

TEST(StorageNew, ProviderWords) {
  testenv::TempDir dir;
  auto ctx = util::Context::Background();
  // Provider words match exactly: "filesystem" and "local" pass, while "Local" and the empty word
  // fail with the word appended to one message.
  for (const char* word : {"filesystem", "local"}) {
    EXPECT_TRUE(New(ctx, StorageConfig{word, "", "", "", "", "", "", dir.Path("b"), ""})) << word;
  }
  for (const char* word : {"S3", "Local", "ftp", ""}) {
    auto s = New(ctx, StorageConfig{word, "", "", "", "", "", "", dir.Path("b"), ""});
    ASSERT_FALSE(s) << word;
    EXPECT_EQ(s.error().message(), std::string("unsupported storage provider: ") + word);
  }
  auto empty = New(ctx, StorageConfig{"local", "", "", "", "", "", "", "", ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "filesystem storage requires a base directory (set bucket to a local path)");
  // "r2" is a known word, so it fails on its own endpoint-or-account-id check rather than with the
  // unsupported-provider message.
  auto r2 = New(ctx, StorageConfig{"r2", "", "AK", "SK", "", "", "", "b", ""});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "R2 requires either endpoint or account_id");
  // A missing base directory is made with mode 0750.
  ASSERT_TRUE(New(ctx, StorageConfig{"local", "", "", "", "", "", "", dir.Path("new/base"), ""}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("new/base").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared with
  // 0750.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// Where a key lands, or which guard refuses it.
TEST(FilesystemStorage, KeyGuards) {
  // With prefix "p", "a/../b" resolves to "p/b" and "../x" climbs out of the prefix to "x" in the
  // base, but "../../x" would leave the base and is refused. With no prefix even "a/../b" is
  // refused. Backslashes count as separators for that check, and "/abs/k" stays under the prefix.
  struct {
    const char* prefix;
    const char* key;
    const char* stored;  // relative to the base directory; empty: refused
    const char* error;
  } cases[] = {
      {"", "app/1.zip", "app/1.zip", ""},
      {"", "a/../b", "", "object key must not contain '..': \"a/../b\""},
      {"p", "a/../b", "p/b", ""},
      {"p", "../x", "x", ""},
      {"p", "../../x", "", "object key must not contain '..': \"../../x\""},
      {"", "a\\..\\b", "", "object key must not contain '..': \"a\\\\..\\\\b\""},
      {"p", "/abs/k", "p/abs/k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " + " + c.key);
    testenv::TempDir dir;
    auto fs = Fs(dir.Path("root"), c.prefix);
    Write(dir.Path("src"), "data");
    auto st = fs->Upload(util::Context::Background(), dir.Path("src"), c.key, "");
    if (*c.stored) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(testenv::ReadFile(dir.Path(std::string("root/") + c.stored)), "data");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // root exists because New makes the base directory, so is_empty proves the refusal came
      // before anything was created under it.
      EXPECT_TRUE(std::filesystem::is_empty(dir.Path("root")));
    }
  }
}

TEST(FilesystemStorage, ListingOrderPrefixesAndStripping) {
  testenv::TempDir dir;
  std::string root = dir.Path("root");
  for (const char* f : {"p/app/2.zip", "p/app/1.zip", "p/app2/3.zip", "p/a/x", "p/a.zip", "p2/y",
                        "pq.zip", "p/app/.pevrax-upload-1234"}) {
    // Each file holds its own relative path, so "p/a/x" is 5 bytes, the size checked at 111.
    Write(root + "/" + f, f);
  }
  auto fs = Fs(root, "p");
  auto ctx = util::Context::Background();
  auto keys = [&](const std::string& prefix) {
    std::vector<std::string> out;
    auto l = fs->ListObjects(ctx, prefix);
    EXPECT_TRUE(l) << l.error().message();
    if (l) {
      for (const auto& o : *l) out.push_back(o.Key);
    }
    return out;
  };
  // "a" sorts before "a.zip", so the directory's contents come first; a partial upload
  // never shows; "app/" never lists "app2/".
  EXPECT_EQ(keys("app/"), (std::vector<std::string>{"app/1.zip", "app/2.zip"}));
  // Compared byte by byte as whole keys, "a.zip" would precede "a/x" because '.' is below '/'. The
  // expected order shows that names are compared one directory level at a time.
  EXPECT_EQ(keys(""), (std::vector<std::string>{"a/x", "a.zip", "app/1.zip", "app/2.zip",
                                                "app2/3.zip", "p2/y", "pq.zip"}));
  auto sizes = fs->ListObjects(ctx, "a/");
  ASSERT_TRUE(sizes && sizes->size() == 1);
  EXPECT_EQ((*sizes)[0].Size, 5);
  EXPECT_TRUE((*sizes)[0].ETag.empty());
  // Fs makes "gone"; removing it afterwards means the listing meets a missing base, which must be
  // an error rather than an empty list.
  auto missing = Fs(dir.Path("gone"));
  std::filesystem::remove_all(dir.Path("gone"));
  auto l = missing->ListObjects(ctx, "");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Contains("listing objects: ")) << l.error().message();
}

TEST(FilesystemStorage, DownloadAndHead) {
  testenv::TempDir dir;
  auto fs = Fs(dir.Path("root"));
  auto ctx = util::Context::Background();
  Write(dir.Path("root/app/1.zip"), "hello");
  auto n = fs->Download(ctx, "app/1.zip", dir.Path("out"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(testenv::ReadFile(dir.Path("out")), "hello");
  auto head = fs->HeadObject(ctx, "app/1.zip");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Size, 5);
  EXPECT_EQ(head->Key, "app/1.zip");

  auto miss = fs->Download(ctx, "app/none.zip", dir.Path("none"));
  ASSERT_FALSE(miss);
  EXPECT_TRUE(util::StartsWith(miss.error().message(), "opening app/none.zip: "))
      << miss.error().message();
  EXPECT_FALSE(util::FileExists(dir.Path("none")));
  auto h = fs->HeadObject(ctx, "app/none.zip");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(util::ErrorKind::kNotFound));
}

// An upload that cannot finish leaves neither the object nor its temporary file.
TEST(FilesystemStorage, FailedUploadLeavesNothing) {
  testenv::TempDir dir;
  auto fs = Fs(dir.Path("root"));
  auto ctx = util::Context::Background().WithCancel();
  Write(dir.Path("src"), std::string(1 << 20, 'x'));
  ctx.Cancel();
  auto st = fs->Upload(ctx, dir.Path("src"), "app/1.zip", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(util::ErrorKind::kCanceled));
  // is_empty throws on a missing path, so "app" must exist: the key's directory is made, yet
  // neither the object nor a temporary file stays in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("root/app")));
  auto missing_src = fs->Upload(util::Context::Background(), dir.Path("nope"), "app/2.zip", "");
  ASSERT_FALSE(missing_src);
  EXPECT_TRUE(util::StartsWith(missing_src.error().message(), "opening file for upload: "));
}

}  // namespace
}  // namespace pevrax::storage
