#pragma once
// The embedded page files: each stored as one Brotli stream under its exact request path,
// decompressed afresh on every request.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin {

struct AssetEntry {
    std::string_view path;  // "/index.html", "/assets/index-XXXXXXXX.js", ...
    std::span<const unsigned char> brotli;
};

struct AssetTable {
    std::map<std::string, std::span<const unsigned char>, std::less<>> entries;
    // Hash sources ('sha256-...') of inline scripts, applied to every page.
    std::vector<std::string> global_digests;
    std::map<std::string, std::vector<std::string>, std::less<>> page_digests;
};

AssetTable make_asset_table(std::span<const AssetEntry> entries, std::vector<std::string> global_digests);

// The file's bytes; none for a path not in the table (exact match) or a stream that does not
// decompress.
std::optional<std::string> asset_get(const AssetTable& table, std::string_view path);
// The global digests, then the page's own.
std::vector<std::string> page_csp_digests(const AssetTable& table, std::string_view page);

// The content-security policy sent with a file: an HTML page's also admits its scripts by
// digest; every other file gets the manifest's policy.
std::string csp_header_for(const AssetTable& table, std::string_view path);

std::string_view media_type_for(std::string_view path);

// The policy's hash-source form of a script's SHA-256 digest: 'sha256-<base64>'.
std::string script_hash_source(std::string_view script);

// The page files built into the executable (generated at build time).
std::span<const AssetEntry> embedded_assets();

}  // namespace tarvelin
