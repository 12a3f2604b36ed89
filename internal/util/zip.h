// Zip archives of dump directories. Both directions stream file contents, so archives of
// any size need little memory. Two calls on different paths may run at once.
#pragma once

#include <string>

#include "internal/util/error.h"

namespace pevrax::util {

// Packs the tree below `source_dir` into a new archive at `archive_path`: depth first,
// each directory's entries in byte order, directories as "rel/" entries, files deflated.
// Entries carry no modification time (the format's earliest, 1980-01-01) and no
// permission bits. Only regular files and directories are packed; a link or any other
// kind of file fails the call. On any failure no file is left at `archive_path`.
// Failures: "creating zip file: ...", "zipping directory: ...", "finalizing zip: ...".
Status ZipDirectory(const std::string& source_dir, const std::string& archive_path);

// Unpacks every entry into `dest_dir` (created when missing), in archive order.
// Refused with "illegal file path in zip: <name>": absolute names, names that leave the
// directory or name the directory itself. Only directories (mode 0755) and regular files
// are written; an entry recorded as a symbolic link or another special file is refused.
// Files get the entry's permission bits without set-user-id, set-group-id and sticky
// (0666 when it records none), subject to the umask. No link in the destination is ever
// followed: one in the way of an entry fails it, and an existing file is replaced, not
// written through. The first failure ends the call; files already written stay.
// Failure opening the archive: "opening zip file: ...".
Status UnzipToDirectory(const std::string& archive_path, const std::string& dest_dir);

}  // namespace pevrax::util
