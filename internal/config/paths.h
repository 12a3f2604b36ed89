// Where the configuration directory and its files are.
#pragma once

#include <string>

namespace pevrax::config {

// The user's configuration directory joined with "pevrax"; "pevrax" (relative to the
// current directory) when the system reports none.
std::string ConfigDir();
std::string ConfigFilePath();       // ConfigDir()/config.yaml
std::string DBFilePath();           // ConfigDir()/pevrax.db
std::string CredentialsFilePath();  // ConfigDir()/credentials.json

}  // namespace pevrax::config
