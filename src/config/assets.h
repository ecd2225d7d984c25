#pragma once
// The embedded web assets: Brotli streams by path, the bundled scripts' CSP
// hashes, and the service that answers myrelbrook://ui/<path>.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace myrelbrook::config {

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string source;  // "'sha256-<base64>'"
};

struct AssetTable {
  // "/path" -> Brotli stream. The streams live in `storage` or in static data.
  std::map<std::string, std::string_view> files;
  std::vector<CspHash> script_hashes;  // bundles in file-name order
  std::map<std::string, std::vector<CspHash>> page_hashes;
  std::shared_ptr<const void> storage;

  // Decoded bytes of exactly `path`, decoding on every call.
  std::optional<std::string> get(const std::string& path) const;
  // The script hashes followed by the page's own.
  std::vector<CspHash> csp_hashes(const std::string& path) const;
};

// The table compiled from web/ (generated at build time).
AssetTable embedded_asset_table();

// nullopt for a stream that does not decode completely.
std::optional<std::string> brotli_decode(std::string_view stream);

// Adds script hashes to script-src and style hashes to style-src.
std::string csp_with_hashes(const std::string& policy, const std::vector<CspHash>& hashes);

std::string content_type_for(const std::string& path);

// One request: `path` with or without its leading slash; "" means index.html.
// Misses fall back to path + ".html", path + "/index.html", then index.html.
platform::AssetResponse serve_asset(const AssetTable& table, const std::string& policy, const std::string& path);

platform::AssetHandler make_asset_handler(std::shared_ptr<const AssetTable> table, std::string policy);

}  // namespace myrelbrook::config
