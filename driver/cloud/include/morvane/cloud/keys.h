// The device's cloud key files, beside config.json: "cloud-private.pem" holds the key of the
// current enrollment, "cloud-private.pending.pem" a key whose enrollment the server has not
// confirmed yet. Each holds one unencrypted PKCS#8 Ed25519 private key as a single PEM block,
// is written atomically with mode 0600 from its first byte, and is refused when other users
// may read it. Keys are never logged.
#pragma once

#include <string>

#include "morvane/core/result.h"

namespace morvane::cloud {

// "cloud-private.pem" and "cloud-private.pending.pem" in the folder of the configuration file.
std::string KeyPath(const std::string &configPath);
std::string PendingKeyPath(const std::string &configPath);

// The 64-byte private key of a key file.
Result<std::string> LoadKey(const std::string &path);
// Writes a 64-byte private key to a key file.
Status SaveKey(const std::string &path, const std::string &privateKey);

} // namespace morvane::cloud
