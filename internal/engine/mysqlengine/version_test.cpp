// Version texts of the MySQL and MariaDB programs and servers.
#include "internal/engine/mysqlengine/version.h"

#include <gtest/gtest.h>

#include "internal/engine/tool_shims.h"

namespace pevrax::engine::mysqlengine {
namespace {

using Case = engine::testing::VersionCase;
constexpr auto Check = engine::testing::CheckVersion;

TEST(ParseToolVersion, Forms) {
  const Case cases[] = {
      // The client's own number comes first; the server release follows "Distrib".
      {"mysql  Ver 15.1 Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64) using  EditLine",
       "10.11.6", ""},
      {"mysqldump  Ver 10.19 Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)\n", "10.11.19",
       ""},
      {"mysql  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)", "8.0.36", ""},
      {"mariadb from 11.4.2-MariaDB, client 15.2 for debian-linux-gnu", "11.4.2", ""},
      // "Distrib" with nothing after it: the whole text is searched.
      {"mysql Ver 15.1 Distrib unknown", "15.1", ""},
      {"tool v12.3.4.5", "12.3.4", ""},
      {"mysql version 8", "", "could not parse version from: \"mysql version 8\""},
      {"  \n", "", "empty version output"},
  };
  for (const auto& c : cases) Check(ParseToolVersion(c.in), c);
}

TEST(ParseServerVersion, Forms) {
  const Case cases[] = {
      {"8.0.36-0ubuntu0.22.04.1\n", "8.0.36", ""},
      {"10.11.19-MariaDB-0+deb12u1", "10.11.19", ""},
      {"5.7", "5.7", ""},
      {"1.x 2.3", "2.3", ""},
      {"unknown", "", "could not parse server version from: \"unknown\""},
      {"\t\n", "", "empty server version output"},
  };
  for (const auto& c : cases) Check(ParseServerVersion(c.in), c);
}

}  // namespace
}  // namespace pevrax::engine::mysqlengine
