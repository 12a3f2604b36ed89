// Zip archives of dump directories. Both directions stream file contents, so archives of
// any size need little memory. Two calls on different paths may run at once.
#pragma once

#include <cstdint>
#include <string>

#include "internal/util/context.h"
#include "internal/util/error.h"

namespace pevrax::util {

// Packs the tree below `source_dir` into a new archive at `archive_path` (replacing a file
// there): depth first, each directory's entries in byte order, directories as "rel/"
// entries, files deflated (method 8). Files that are compressed already (gzip, zstd, xz,
// bzip2, lz4 data, such as pg_dump's *.dat.gz) are kept in deflate's stored blocks, others
// deflated at a fast level; files are compressed in 1 MiB pieces on up to 8 threads, so a
// call may use that many cores. Zip64 records are written where a size passes 4 GiB or
// there are 65535 entries or more. Entries carry no modification time (the format's
// earliest, 1980-01-01) and no permission bits. Only regular files and directories are
// packed; a link or any other kind of file fails the call. On any failure no file is left
// at `archive_path`.
// Failures: "creating zip file: ...", "zipping directory: ..." (reading the tree),
// "finalizing zip: ..." (writing the archive).
struct ZipOptions {
  // Each file of the tree is removed once its entry is written (on a thread of the call's
  // own, done before it returns), so a large dump's space comes back while it is packed.
  // Directories stay. For trees that are thrown away afterwards.
  bool remove_sources = false;
  // When given, its end stops the packing between two pieces of data with its error (no
  // file is left), so an interrupted command does not first finish a large archive.
  const Context* ctx = nullptr;
};
Status ZipDirectory(const std::string& source_dir, const std::string& archive_path,
                    const ZipOptions& options = {});

// Packs what `in_fd` delivers until its end (a pipe from a program that is still writing)
// as the archive's one file entry `entry_name`, deflated while it arrives: the entry, its
// data and its deflate stream are those that ZipDirectory writes for a directory holding
// just that file; as the size is not known beforehand, the local header holds 20 bytes of
// padding (an extra field of id 0xa220) that become the zip64 sizes when needed. Reads in
// 1 MiB pieces, keeping a few dozen in memory. `in_fd` is not closed. On any failure no file
// is left at `archive_path`. Failures: "creating zip file: ...", "read NAME: ..." (the
// input), "finalizing zip: ..." (writing the archive).
Status ZipStream(int in_fd, const std::string& entry_name, const std::string& archive_path);

// Unpacks every entry into `dest_dir` (created when missing): entries are checked and their
// files and directories created in archive order, and the data of large files is streamed
// into them on up to 8 threads at once.
// Refused with "illegal file path in zip: <name>": absolute names, names that leave the
// directory or name the directory itself. Only directories (mode 0755) and regular files
// are written; an entry recorded as a symbolic link or another special file is refused.
// Files get the entry's permission bits without set-user-id, set-group-id and sticky
// (0666 when it records none), subject to the umask. No link in the destination is ever
// followed: one in the way of an entry fails it, and an existing file is replaced, not
// written through. The first failure ends the call once the entries before it are
// complete; files already written stay (with several at once, a later one may be among them).
// Nothing is written when the sizes the archive declares add up to more than the
// destination's free space ("unpacking needs N bytes but DIR has M bytes free"), and an
// entry that holds more data than its header declares fails as soon as it passes that
// ("NAME: entry holds more data than its header declares (N bytes)").
// Failure opening the archive: "opening zip file: ...".
Status UnzipToDirectory(const std::string& archive_path, const std::string& dest_dir);

namespace zip_internal {

// From which entry size, offset or size of the central directory, and entry count the zip64
// forms are written. Only tests lower them, to write those forms into small archives.
struct Zip64Limits {
  // Below 4 GiB: a deflated entry can come out a little larger than its input.
  uint64_t entry_size = 0xF0000000ULL;
  uint64_t offset = 0xFFFFFFFFULL;
  uint64_t count = 0xFFFFULL;
};

Status ZipDirectoryWithLimits(const std::string& source_dir, const std::string& archive_path,
                              const Zip64Limits& limits, const ZipOptions& options = {});
Status ZipStreamWithLimits(int in_fd, const std::string& entry_name,
                           const std::string& archive_path, const Zip64Limits& limits);

}  // namespace zip_internal

}  // namespace pevrax::util
