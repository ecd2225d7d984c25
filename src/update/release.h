#pragma once
// What the updater facility's check reports of a release, and the verified
// facts of its signed descriptor.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/web_url.h"

namespace myrelbrook::update {

// Request settings the facility attaches to a release for its download.
struct ReleaseRequestSettings {
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> timeout;
  bool no_proxy = false;
  std::optional<std::string> proxy;
};

// The release record of the updater facility's check.
struct UpdateRelease {
  // The reply's version without leading "v"s, in standard SemVer form.
  std::string version;
  base::WebUrl download_url;
  // Base64 text of the installer's minisign signature file.
  std::string signature;
  // The whole reply.
  nlohmann::json raw_json;
  ReleaseRequestSettings request;
  // Whatever the facility needs to install this release (its key, its hook).
  std::shared_ptr<const void> facility;
};

// The verified facts of a signed release descriptor.
struct SignedRelease {
  std::string channel;
  std::string release_id;
  std::string sha256;
  std::uint64_t size = 0;
};

// The os and arch parts of the update target ("linux-x86_64" gives "linux", "x86_64").
struct UpdateTarget {
  std::string os;
  std::string arch;
};

}  // namespace myrelbrook::update
