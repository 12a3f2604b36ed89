// Credentials, region and endpoint for S3 clients, found the way current S3 clients find
// them: static keys; or a named profile of the shared configuration; or the default chain
// (AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN, then the profile named by
// AWS_PROFILE or "default"). Shared files: AWS_SHARED_CREDENTIALS_FILE (~/.aws/credentials)
// and AWS_CONFIG_FILE (~/.aws/config, "[profile x]" sections); a profile may name a
// credential_process. Region: AWS_REGION, AWS_DEFAULT_REGION, the profile's region.
// Endpoint override: AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, the profile's endpoint_url.
//
// The secret key never appears in an error text. Thread-safe (reads the environment).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/storage/sigv4.h"
#include "internal/util/context.h"
#include "internal/util/error.h"

namespace pevrax::storage {

struct AWSConfig {
  Credentials credentials;
  // Empty when nothing names one.
  std::string region;
  // Empty when nothing overrides the default endpoint.
  std::string endpoint;
};

// Reads an environment variable; tests replace it.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup ProcessEnv();

// `profile` empty: the default chain. A named profile found in neither shared file fails
// with "failed to get shared config profile, <name>". No credentials anywhere fails.
util::Result<AWSConfig> LoadAWSConfig(const util::Context& ctx, const std::string& profile,
                                      const EnvLookup& env);

// Only the region and endpoint override of the environment and the default profile, for
// static keys.
AWSConfig LoadAWSDefaults(const EnvLookup& env);

}  // namespace pevrax::storage
