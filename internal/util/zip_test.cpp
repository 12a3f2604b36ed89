// Zip archives: what ZipDirectory writes is read by the system's unzip and zipinfo; hostile
// archives made with Python's zipfile module are refused without writing outside.
#include "internal/util/zip.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "internal/util/strings.h"
#include "tests/testenv/process.h"
#include "tests/testenv/testenv.h"

namespace pevrax::util {
namespace {

namespace fs = std::filesystem;

using testenv::ReadFile;
using testenv::WriteFile;

// Runs argv as a program and returns its standard output. A program that cannot be started, or
// that ends unsuccessfully, is recorded as a test failure without stopping the test. When it
// cannot be started, the empty string returned makes the caller's own comparison fail as well.
std::string RunTool(std::vector<std::string> argv) {
  testenv::Command cmd;
  cmd.argv = std::move(argv);
  auto out = testenv::RunProgram(cmd);
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return "";
  }
  EXPECT_TRUE(out->ok()) << out->Describe() << "\n" << out->out << out->err;
  return out->out;
}

// Debian's own interpreter: version-manager shims in PATH take a second to start.
std::string Python() {
  // Uses the fixed path only when it is executable there; otherwise the name is looked up through
  // PATH.
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Writes an archive with Python's zipfile: each entry is (name, data, unix mode or 0).
// A mode of 0 leaves the external attributes empty, as a DOS archiver would.
void MakeZip(const std::string& path,
             const std::vector<std::tuple<std::string, std::string, unsigned>>& entries) {
  // The script reads its entries as triples after the archive path: name, data and octal mode. A
  // nonzero mode marks the entry as made on Unix (create_system 3), with the mode in the high 16
  // bits of the external attributes. Zero marks it as made on DOS, with no attributes at all.
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
      "args = sys.argv[2:]\n"
      "for i in range(0, len(args), 3):\n"
      "    info = zipfile.ZipInfo(args[i])\n"
      "    mode = int(args[i + 2], 8)\n"
      "    if mode:\n"
      "        info.create_system = 3\n"
      "        info.external_attr = mode << 16\n"
      "    else:\n"
      "        info.create_system = 0\n"
      "        info.external_attr = 0\n"
      "    z.writestr(info, args[i + 1])\n"
      "z.close()\n";
  std::vector<std::string> argv = {Python(), "-c", script, path};
  for (const auto& [name, data, mode] : entries) {
    argv.push_back(name);
    argv.push_back(data);
    // Written in octal because the script parses it with int(..., 8): 0644 is passed as "644", and
    // 0 is passed as "0".
    std::ostringstream octal;
    octal << std::oct << mode;
    argv.push_back(octal.str());
  }
  RunTool(argv);
}

class ZipTest : public ::testing::Test {
 protected:
  // A fixed umask keeps the expected permissions the same on every machine, since 0666 less 022
  // gives 0644. TearDown puts the caller's umask back.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Maps a relative name to a path inside the test's own temporary directory.
  std::string P(const std::string& rel) const { return tmp_.Path(rel); }
  testenv::TempDir tmp_;
  mode_t old_umask_ = 0;
};

TEST_F(ZipTest, ArchiveListsAndExtractsWithTheSystemUnzip) {
  // 5 MiB plus 3 bytes of four letters. That spans five full 1 MiB pieces and a short sixth, and
  // the data deflates well.
  std::string big(5 * 1024 * 1024 + 3, '\0');
  std::mt19937 rng(1);
  for (auto& c : big) c = static_cast<char>('a' + rng() % 4);
  WriteFile(P("src/toc.dat"), "table of contents");
  WriteFile(P("src/d/f"), "inner file");
  WriteFile(P("src/d/Big.dat"), big);
  fs::create_directories(P("src/d/empty"));
  WriteFile(P("src/z"), "");
  // 0750 is set so that the check at the end shows it was not carried over: unpacking gives 0644.
  fs::permissions(P("src/toc.dat"), fs::perms(0750));

  ASSERT_TRUE(ZipDirectory(P("src"), P("out.zip")));

  // Depth first, byte order within a directory, directories before their contents.
  EXPECT_EQ(RunTool({"unzip", "-Z1", P("out.zip")}), "d/\nd/Big.dat\nd/empty/\nd/f\ntoc.dat\nz\n");
  // -t tests every entry's data against its CRC, and -q keeps the output to errors.
  RunTool({"unzip", "-tq", P("out.zip")});
  std::string info = RunTool({"zipinfo", "-v", P("out.zip")});
  // No modification time (the format's earliest), no permission bits, deflated files.
  std::string zero_time = "file last modified on (DOS date/time):          1980 Jan 1 00:00:00";
  // Counts the entries that carry the zero time. The six expected are d/, d/Big.dat, d/empty/,
  // d/f, toc.dat and z, so directories and the empty file count too.
  size_t times = 0;
  for (size_t at = info.find(zero_time); at != std::string::npos;
       at = info.find(zero_time, at + 1)) {
    ++times;
  }
  EXPECT_EQ(times, 6u) << info;
  EXPECT_EQ(info.find("Unix file attributes"), std::string::npos) << info;
  EXPECT_NE(info.find("compression method:                             deflated"),
            std::string::npos);
  EXPECT_NE(info.find("compression sub-type (deflation):               normal"), std::string::npos);

  // The system unzip must reproduce the multi-piece file byte for byte, not only list it.
  RunTool({"unzip", "-q", P("out.zip"), "-d", P("by-unzip")});
  EXPECT_EQ(ReadFile(P("by-unzip/d/f")), "inner file");
  EXPECT_EQ(ReadFile(P("by-unzip/d/Big.dat")), big);
  EXPECT_TRUE(fs::is_directory(P("by-unzip/d/empty")));

  ASSERT_TRUE(UnzipToDirectory(P("out.zip"), P("ours")));
  EXPECT_EQ(ReadFile(P("ours/toc.dat")), "table of contents");
  EXPECT_EQ(ReadFile(P("ours/d/Big.dat")), big);
  EXPECT_EQ(ReadFile(P("ours/z")), "");
  EXPECT_TRUE(fs::is_directory(P("ours/d/empty")));
  // No permission bits recorded: 0666 less the umask.
  EXPECT_EQ(fs::status(P("ours/toc.dat")).permissions(), fs::perms(0644));
}

// The root directory itself gets no entry, so an empty tree yields an archive with an empty name
// list. Unpacking that archive succeeds without writing anything.
TEST_F(ZipTest, EmptyDirectoryGivesAnEmptyArchive) {
  fs::create_directories(P("src"));
  ASSERT_TRUE(ZipDirectory(P("src"), P("empty.zip")));
  RunTool({Python(), "-c",
           "import sys, zipfile; assert zipfile.ZipFile(sys.argv[1]).namelist() == []",
           P("empty.zip")});
  EXPECT_TRUE(UnzipToDirectory(P("empty.zip"), P("out")));
}

// Each case first puts an older file at the archive path. A failed call must remove it rather than
// keep it or leave a partial archive. symlink_status makes even a dangling link at that path count
// as left behind.
TEST_F(ZipTest, FailureLeavesNoArchive) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& src)> prepare;
    std::string error_start;
  };
  const Case cases[] = {
      {"symlink",
       [](const fs::path& src) {
         WriteFile(src / "a", "first");
         // The link points at an existing file, yet the link itself is what makes the call fail.
         fs::create_symlink("/etc/passwd", src / "b");
       },
       "zipping directory: "},
      {"fifo",
       [](const fs::path& src) {
         WriteFile(src / "a", "first");
         ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
       },
       "zipping directory: "},
      {"missing source", [](const fs::path&) {}, "zipping directory: lstat "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path src = P("src-" + c.name);
    if (c.name != "missing source") fs::create_directories(src);
    c.prepare(src);
    std::string archive = P(c.name + ".zip");
    WriteFile(archive, "an older archive");
    auto st = ZipDirectory(src.string(), archive);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.error_start)) << st.error().message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive)));
  }

  fs::create_directories(P("src"));
  // The archive's parent directory does not exist, so the call fails at creation. The message
  // joins the open path with the system's error text.
  auto no_dir = ZipDirectory(P("src"), P("no/such/dir/out.zip"));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(),
            "creating zip file: open " + P("no/such/dir/out.zip") + ": no such file or directory");
}

// Each hostile name sits between two good entries. The first must be unpacked; the third is never
// reached, because the first failure ends the call.
TEST_F(ZipTest, RefusesNamesOutsideTheDestination) {
  // A hostile name cannot forge terminal lines: the error shows it quoted and escaped.
  const std::string names[] = {"../evil",
                               "/tmp/evil-abs",
                               "a/../../evil",
                               ".",
                               "./",
                               "a/..",
                               "",
                               "../x\n\x1b[2K\rforged line"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The destination is recreated on every round, so files from an earlier round cannot satisfy
    // this round's checks.
    fs::remove_all(P("dest"));
    fs::create_directories(P("dest"));
    std::string archive = P("hostile.zip");
    MakeZip(archive, {{"ok.txt", "fine", 0644}, {name, "bad", 0644}, {"after", "x", 0644}});
    auto st = UnzipToDirectory(archive, P("dest"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "illegal file path in zip: " + Quote(name));
    // Quote must leave no newline, carriage return or escape byte in the message.
    EXPECT_EQ(st.error().message().find_first_of("\n\r\x1b"), std::string::npos);
    // Entries before the bad one stay; nothing after it, nothing outside.
    EXPECT_EQ(ReadFile(P("dest/ok.txt")), "fine");
    EXPECT_FALSE(fs::exists(P("dest/after")));
    EXPECT_FALSE(fs::exists(P("evil")));
    EXPECT_FALSE(fs::exists("/tmp/evil-abs"));
    // The absolute name is checked both where it points and re-rooted under dest, so neither
    // following it nor stripping its leading slash may write it.
    EXPECT_FALSE(fs::exists(P("dest/tmp/evil-abs")));
  }
}

TEST_F(ZipTest, RefusesLinksAndSpecialFiles) {
  struct Case {
    std::string name;
    unsigned mode;
    std::string error;
  };
  // Modes are full st_mode values, with the file type in the high bits: 0120000 is a symbolic
  // link, 0010000 a FIFO and 0020000 a character device.
  const Case cases[] = {
      {"link", 0120777, "symbolic link in zip refused: \"link\""},
      {"pipe", 0010644, "special file in zip refused: \"pipe\""},
      {"dev", 0020644, "special file in zip refused: \"dev\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(P("dest"));
    // The entry's data is a path, as a link's target would be stored. Nothing at all may appear at
    // dest/name, not even a link, which is why symlink_status is used.
    MakeZip(P("special.zip"), {{c.name, "/etc/passwd", c.mode}});
    auto st = UnzipToDirectory(P("special.zip"), P("dest"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(P("dest/" + c.name))));
  }
}

TEST_F(ZipTest, DropsSpecialPermissionBits) {
  // Expected results: 0104755 drops set-user-id and gives 0755. 0107777 drops three special bits
  // to 0777, which the umask takes to 0755. Mode 0 gets the 0666 default, hence 0644. The
  // directory gets 0755 whatever it records.
  MakeZip(P("modes.zip"), {{"setuid.sh", "#!/bin/sh\n", 0104755},
                           {"all.sh", "x", 0107777},
                           {"readonly", "r", 0100444},
                           {"dosfile", "d", 0},
                           {"dir/", "", 040755},
                           {"dir/inner", "i", 0100600}});
  ASSERT_TRUE(UnzipToDirectory(P("modes.zip"), P("dest")));
  // lstat so that a link would be seen as one rather than followed. The mask keeps the permission
  // and special bits and drops the file type.
  auto mode = [&](const std::string& rel) {
    struct stat st;
    EXPECT_EQ(::lstat(P("dest/" + rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("setuid.sh"), 0755u);
  EXPECT_EQ(mode("all.sh"), 0755u);
  EXPECT_EQ(mode("readonly"), 0444u);
  EXPECT_EQ(mode("dosfile"), 0644u);
  EXPECT_EQ(mode("dir"), 0755u);
  EXPECT_EQ(mode("dir/inner"), 0600u);
  EXPECT_EQ(ReadFile(P("dest/dir/inner")), "i");
}

TEST_F(ZipTest, NeverWritesThroughALinkInTheDestination) {
  // Three links in the destination all lead outside it: a directory link, a file link and a hard
  // link.
  WriteFile(P("outside/target"), "original");
  WriteFile(P("outside/hard"), "original");
  fs::create_directories(P("dest"));
  fs::create_directory_symlink(P("outside"), P("dest/sub"));
  fs::create_symlink(P("outside/target"), P("dest/file"));
  fs::create_hard_link(P("outside/hard"), P("dest/hard"));

  // A link where a file goes is replaced by the file, the link's target left alone.
  MakeZip(P("a.zip"), {{"file", "from zip", 0644}, {"hard", "from zip", 0644}});
  // Both entries must replace the name with a new file. The symlink's target and the hard link's
  // other name keep "original".
  ASSERT_TRUE(UnzipToDirectory(P("a.zip"), P("dest")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(P("dest/file"))));
  EXPECT_EQ(ReadFile(P("dest/file")), "from zip");
  EXPECT_EQ(ReadFile(P("dest/hard")), "from zip");
  EXPECT_EQ(ReadFile(P("outside/target")), "original");
  EXPECT_EQ(ReadFile(P("outside/hard")), "original");

  // A link where a directory is needed fails the entry.
  for (const std::string name : {"sub/new", "sub/", "sub/deeper/new"}) {
    // Each name needs sub to be a real directory: a file inside it, sub itself as a directory
    // entry, and a deeper path. The error names the link.
    SCOPED_TRACE(name);
    MakeZip(P("b.zip"), {{name, "from zip", 0644}});
    auto st = UnzipToDirectory(P("b.zip"), P("dest"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), P("dest") + "/sub: refusing to follow a symbolic link");
  }
  // Nothing may have been created through the directory link.
  EXPECT_FALSE(fs::exists(P("outside/new")));
  EXPECT_FALSE(fs::exists(P("outside/deeper")));
}

TEST_F(ZipTest, OpeningErrors) {
  auto missing = UnzipToDirectory(P("missing.zip"), P("dest"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "opening zip file: open " + P("missing.zip") + ": no such file or directory");

  // Text that is no archive at all must fail while the archive is being opened, before any entry
  // is handled.
  WriteFile(P("not.zip"), "this is not an archive at all");
  auto garbage = UnzipToDirectory(P("not.zip"), P("dest"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("opening zip file: "))
      << garbage.error().message();
}

TEST_F(ZipTest, DuplicateNamesKeepTheLastAndCorruptDataFails) {
  // Two entries share one name, and the later entry's data overwrites the earlier one's.
  MakeZip(P("dup.zip"), {{"f", "first", 0644}, {"f", "second", 0644}});
  ASSERT_TRUE(UnzipToDirectory(P("dup.zip"), P("dest")));
  EXPECT_EQ(ReadFile(P("dest/f")), "second");

  // Flip a byte of the stored data: the checksum check must catch it.
  RunTool({Python(), "-c",
           "import sys, zipfile\n"
           "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED)\n"
           "z.writestr('data', 'hello world, hello world')\n"
           "z.close()\n"
           "b = bytearray(open(sys.argv[1], 'rb').read())\n"
           "i = b.index(b'hello')\n"
           "b[i] ^= 1\n"
           "open(sys.argv[1], 'wb').write(b)\n",
           P("corrupt.zip")});
  // The script writes stored (uncompressed) data, so "hello" appears verbatim in the archive. The
  // first match is in the entry's data, and flipping one bit there breaks its CRC. The error
  // starts with the quoted entry name.
  auto st = UnzipToDirectory(P("corrupt.zip"), P("dest2"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("\"data\": ")) << st.error().message();
}

TEST_F(ZipTest, EntriesMayNotHoldMoreThanTheirHeadersDeclare) {
  // 4 MiB of zeros deflate to a few KiB; both headers claim 10 bytes.
  RunTool({Python(), "-c",
           "import sys, zipfile, struct\n"
           "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
           "z.writestr('small', 'ok')\n"
           "z.writestr('bomb', b'\\0' * (4 << 20))\n"
           "z.filelist[-1].file_size = 10\n"
           "offset = z.filelist[-1].header_offset\n"
           "z.close()\n"
           "b = bytearray(open(sys.argv[1], 'rb').read())\n"
           "b[offset + 22:offset + 26] = struct.pack('<I', 10)\n"
           "open(sys.argv[1], 'wb').write(b)\n",
           P("bomb.zip")});
  auto st = UnzipToDirectory(P("bomb.zip"), P("dest"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "bomb: entry holds more data than its header declares (10 bytes)");
  // Stopped at the first piece past the claim, not after writing all of it.
  EXPECT_LE(fs::file_size(P("dest/bomb")), 1u << 20);
  // The entry before the bomb was completed before the failure.
  EXPECT_EQ(ReadFile(P("dest/small")), "ok");

  // A claim beyond the free space is refused before anything is written.
  RunTool({Python(), "-c",
           "import sys, zipfile\n"
           "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
           "z.writestr('huge', 'x')\n"
           "z.filelist[-1].file_size = 1 << 62\n"
           "z.close()\n",
           P("claims.zip")});
  // The claim is 1 << 62 = 4611686018427387904 bytes. That exceeds any free space, so the check
  // refuses it up front. dest2 is created but stays empty.
  auto claims = UnzipToDirectory(P("claims.zip"), P("dest2"));
  ASSERT_FALSE(claims);
  EXPECT_THAT(claims.error().message(),
              ::testing::StartsWith("unpacking needs 4611686018427387904 bytes but " + P("dest2") +
                                    " has "));
  EXPECT_TRUE(fs::is_empty(P("dest2")));
}

// Reads every entry back with Python's zipfile, which checks the CRC of each: one line
// "name method size compressed-size" per entry.
std::string PythonListing(const std::string& archive) {
  // z.read checks each entry's CRC, so a bad entry makes the script and RunTool fail.
  return RunTool({Python(), "-c",
                  "import sys, zipfile\n"
                  "z = zipfile.ZipFile(sys.argv[1])\n"
                  "for i in z.infolist():\n"
                  "    z.read(i)\n"
                  "    print(i.filename, i.compress_type, i.file_size, i.compress_size)\n",
                  archive});
}

TEST_F(ZipTest, CompressedFilesStayDeflateStreamsOfStoredBlocks) {
  std::mt19937 rng(7);
  std::string gz = "\x1f\x8b";
  // Together above the size from which entries are unpacked side by side.
  gz.resize(5 * 1024 * 1024 + 17);
  // Starts at 2 to keep gzip's two leading bytes; the rest is random, so it does not deflate.
  for (size_t i = 2; i < gz.size(); ++i) gz[i] = static_cast<char>(rng());
  std::string text;
  while (text.size() < 4 * 1024 * 1024)
    text += "INSERT INTO t VALUES (" + std::to_string(rng()) + ");\n";
  WriteFile(P("src/1.dat.gz"), gz);
  WriteFile(P("src/dump.sql"), text);

  ASSERT_TRUE(ZipDirectory(P("src"), P("out.zip")));
  RunTool({"unzip", "-tq", P("out.zip")});
  std::istringstream listing(PythonListing(P("out.zip")));
  std::string name;
  int method = 0;
  size_t size = 0, compressed = 0;
  ASSERT_TRUE(listing >> name >> method >> size >> compressed);
  EXPECT_EQ(name, "1.dat.gz");
  EXPECT_EQ(method, 8);
  EXPECT_EQ(size, gz.size());
  // Stored blocks cost five bytes per 64 KiB and a few per 1 MiB piece.
  EXPECT_GE(compressed, size);
  // Worked numbers: 5 MiB + 17 is 5242897 bytes, which fills 81 stored blocks of at most 64 KiB at
  // 5 bytes each, about 405 bytes of overhead. The limit is size/1000, or 5242 bytes.
  EXPECT_LT(compressed, size + size / 1000);
  ASSERT_TRUE(listing >> name >> method >> size >> compressed);
  EXPECT_EQ(name, "dump.sql");
  EXPECT_EQ(method, 8);
  // The SQL text is deflated to less than half its size.
  EXPECT_LT(compressed, size / 2);

  RunTool({"unzip", "-q", P("out.zip"), "-d", P("by-unzip")});
  ASSERT_TRUE(UnzipToDirectory(P("out.zip"), P("ours")));
  for (const std::string dir : {"by-unzip", "ours"}) {
    EXPECT_EQ(ReadFile(P(dir + "/1.dat.gz")), gz) << dir;
    EXPECT_EQ(ReadFile(P(dir + "/dump.sql")), text) << dir;
  }

  // A damaged first entry is the error, whatever the other worker did.
  std::string archive = ReadFile(P("out.zip"));
  // The 2 MiB mark lies inside the data of 1.dat.gz, the first entry, which is over 5 MiB long.
  // Only that entry's CRC breaks, and the error must name it even though dump.sql is unpacked
  // alongside.
  archive[2 * 1024 * 1024] ^= 1;
  WriteFile(P("damaged.zip"), archive);
  auto st = UnzipToDirectory(P("damaged.zip"), P("damaged"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("\"1.dat.gz\": ")) << st.error().message();
}

TEST_F(ZipTest, Zip64RecordsAreReadByOtherTools) {
  WriteFile(P("src/a"), std::string(2 * 1024 * 1024 + 5, 'x'));
  WriteFile(P("src/d/b"), "second");
  WriteFile(P("src/e"), "");
  // Every entry, offset and count in its zip64 form, as archives past 4 GiB have them.
  zip_internal::Zip64Limits all64{.entry_size = 0, .offset = 0, .count = 0};
  ASSERT_TRUE(zip_internal::ZipDirectoryWithLimits(P("src"), P("z64.zip"), all64));
  RunTool({"unzip", "-tq", P("z64.zip")});
  EXPECT_EQ(RunTool({"unzip", "-Z1", P("z64.zip")}), "a\nd/\nd/b\ne\n");
  // The prefix "a 8 209715" is the entry name, method 8, and the first digits of 2097157 (2 MiB +
  // 5).
  EXPECT_EQ(PythonListing(P("z64.zip")).substr(0, 10), "a 8 209715");
  ASSERT_TRUE(UnzipToDirectory(P("z64.zip"), P("ours")));
  EXPECT_EQ(ReadFile(P("ours/a")), std::string(2 * 1024 * 1024 + 5, 'x'));
  EXPECT_EQ(ReadFile(P("ours/d/b")), "second");
  EXPECT_EQ(ReadFile(P("ours/e")), "");
}

TEST_F(ZipTest, EntryCountAtTheFieldsLimit) {
  // The count field's own maximum already needs the zip64 end record.
  constexpr int kFiles = 65535;
  fs::create_directories(P("src"));
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(P("src/" + std::to_string(i))) << i;
  }
  ASSERT_TRUE(ZipDirectory(P("src"), P("many.zip")));
  std::string summary = RunTool({"unzip", "-l", P("many.zip")});
  EXPECT_NE(summary.find(std::to_string(kFiles) + " files"), std::string::npos)
      << summary.substr(summary.size() > 200 ? summary.size() - 200 : 0);
  ASSERT_TRUE(UnzipToDirectory(P("many.zip"), P("ours")));
  EXPECT_EQ(ReadFile(P("ours/65534")), "65534");
  // Exactly kFiles entries were unpacked into the destination, with nothing extra.
  EXPECT_EQ(std::distance(fs::directory_iterator(P("ours")), fs::directory_iterator()), kFiles);
}

// Text that deflates as a dump does: words, numbers and line breaks.
std::string DumpLike(size_t n, unsigned seed) {
  // The fixed seed makes the text repeatable. About one separator in nine is a newline. The last
  // word may overshoot n, so the result is cut to exactly n bytes.
  std::mt19937 rng(seed);
  const char* words[] = {"INSERT", "INTO", "`items`", "VALUES", "(1,'a')", "NULL", "0x1f8b"};
  std::string out;
  while (out.size() < n) {
    out += words[rng() % 7];
    out += rng() % 9 == 0 ? "\n" : " ";
    out += std::to_string(rng());
  }
  out.resize(n);
  return out;
}

// Feeds `data` to ZipStream through a pipe, from another thread and in uneven pieces, as a
// program writing its output would.
Status StreamThroughPipe(const std::string& data, const std::string& archive,
                         const zip_internal::Zip64Limits& limits = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return Fail("pipe");
  // The writer sends pieces of 1 to 200000 bytes, which do not line up with the 1 MiB reads.
  // Closing its end is what gives ZipStream the end of input.
  std::thread writer([&] {
    std::mt19937 rng(7);
    size_t at = 0;
    while (at < data.size()) {
      size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 200000);
      ssize_t w = ::write(fds[1], data.data() + at, n);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
    ::close(fds[1]);
  });
  Status st = zip_internal::ZipStreamWithLimits(fds[0], "dump.sql", archive, limits);
  ::close(fds[0]);
  // The thread captures data and fds by reference, so it is joined before they go out of scope.
  writer.join();
  return st;
}

struct StreamCase {
  const char* name;
  size_t size;
  bool compressed;  // starts like gzip data: kept in stored blocks
};

class ZipStreamTest : public ZipTest, public ::testing::WithParamInterface<StreamCase> {};

// The streamed entry is the directory form's entry: the same name, data and deflate stream,
// behind a local header that is 20 bytes longer.
TEST_P(ZipStreamTest, SameEntryAsTheDirectoryForm) {
  const StreamCase& c = GetParam();
  // Seeding with the size gives each case different text.
  std::string data = DumpLike(c.size, static_cast<unsigned>(c.size));
  // Only the first two bytes change, to gzip's, which makes the compressed-data path keep the
  // entry in stored blocks.
  if (c.compressed) data.replace(0, 2, "\x1f\x8b");
  ASSERT_TRUE(StreamThroughPipe(data, P("streamed.zip")));
  WriteFile(P("src/dump.sql"), data);
  ASSERT_TRUE(ZipDirectory(P("src"), P("dir.zip")));

  RunTool({"unzip", "-tq", P("streamed.zip")});
  EXPECT_EQ(RunTool({"unzip", "-Z1", P("streamed.zip")}), "dump.sql\n");
  ASSERT_TRUE(UnzipToDirectory(P("streamed.zip"), P("out")));
  EXPECT_TRUE(ReadFile(P("out/dump.sql")) == data);

  const std::string streamed = ReadFile(P("streamed.zip"));
  const std::string dir = ReadFile(P("dir.zip"));
  // Local header (30 + name), central header (46 + name), end record (22).
  const size_t local = 30 + 8;
  const size_t tail = 46 + 8 + 22;
  ASSERT_EQ(streamed.size(), dir.size() + 20);
  EXPECT_TRUE(streamed.compare(local + 20, dir.size() - local - tail, dir, local,
                               dir.size() - local - tail) == 0);
  // The central headers are the same; only the end record's directory offset moves.
  EXPECT_EQ(streamed.substr(streamed.size() - tail, 54), dir.substr(dir.size() - tail, 54));
}

// Sizes lie around the 1 MiB piece boundary: empty, small, one byte short of a piece, exactly one
// piece, one byte over, several pieces, and a gzip-like input.
INSTANTIATE_TEST_SUITE_P(Sizes, ZipStreamTest,
                         ::testing::Values(StreamCase{"empty", 0, false},
                                           StreamCase{"small", 100, false},
                                           StreamCase{"chunk_less_one", (1 << 20) - 1, false},
                                           StreamCase{"one_chunk", 1 << 20, false},
                                           StreamCase{"chunk_and_one", (1 << 20) + 1, false},
                                           StreamCase{"three_chunks", (3 << 20) + 77, false},
                                           StreamCase{"two_chunks", 2 << 20, false},
                                           StreamCase{"gzip_like", (2 << 20) + 5, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ZipTest, StreamedZip64AndFailures) {
  // The reserved room holds the zip64 sizes when the entry needs them.
  std::string data = DumpLike((2 << 20) + 9, 3);
  zip_internal::Zip64Limits all64{.entry_size = 0, .offset = 0, .count = 0};
  ASSERT_TRUE(StreamThroughPipe(data, P("z64.zip"), all64));
  RunTool({"unzip", "-tq", P("z64.zip")});
  // The prefix is the name, method 8, and the first digits of 2097161 (2 MiB + 9).
  EXPECT_EQ(PythonListing(P("z64.zip")).substr(0, 16), "dump.sql 8 20971");
  ASSERT_TRUE(UnzipToDirectory(P("z64.zip"), P("ours")));
  EXPECT_TRUE(ReadFile(P("ours/dump.sql")) == data);

  // An input that cannot be read, an archive that cannot be created: no file stays.
  int dir_fd = ::open(P("ours").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  auto unreadable = ZipStream(dir_fd, "dump.sql", P("bad.zip"));
  ::close(dir_fd);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read dump.sql: is a directory");
  EXPECT_FALSE(fs::exists(P("bad.zip")));
  // The archive's directory does not exist, so the call fails with the creation error.
  auto nowhere = ZipStream(0, "dump.sql", P("no/such/dir/out.zip"));
  ASSERT_FALSE(nowhere);
  EXPECT_THAT(nowhere.error().message(), ::testing::StartsWith("creating zip file: open "));
}

TEST_F(ZipTest, RemovingSourcesKeepsTheArchiveAndTheDirectories) {
  WriteFile(P("src/toc.dat"), "table of contents");
  WriteFile(P("src/d/3.dat.gz"), std::string("\x1f\x8b", 2) + DumpLike(3 << 20, 5));
  WriteFile(P("src/d/big"), DumpLike((2 << 20) + 1, 6));
  ASSERT_TRUE(ZipDirectory(P("src"), P("kept.zip")));
  // The same tree is packed twice, keeping and then removing its files. The byte-identical
  // archives show that removal does not change the output, and only directory d is left in src.
  ASSERT_TRUE(ZipDirectory(P("src"), P("consumed.zip"), {.remove_sources = true}));
  EXPECT_TRUE(ReadFile(P("kept.zip")) == ReadFile(P("consumed.zip")));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(P("src"))) {
    left.push_back(fs::relative(e.path(), P("src")).string());
  }
  EXPECT_THAT(left, ::testing::ElementsAre("d"));
  ASSERT_TRUE(UnzipToDirectory(P("consumed.zip"), P("out")));
  EXPECT_EQ(ReadFile(P("out/toc.dat")), "table of contents");
}

}  // namespace
}  // namespace pevrax::util
