/*
 * Serves the embedded page files and the headers they go out with. Each path keeps its
 * Brotli-compressed bytes, which are decompressed again on every lookup. A path ending in ".html"
 * gets the manifest's policy plus a script-src list of 'self', the global digests and the page's
 * own; every other path gets the policy alone. Media types come from the path's ending, and a
 * script's digest is its SHA-256 in base64 as a CSP hash source.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "shell/app_manifest.hpp"

namespace tarvelin {
namespace {

struct DecoderFree {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Streams the input through a 16 KiB chunk and loops only while the decoder asks for more output
// room; gives none if no decoder can be made.
std::optional<std::string> decompress(std::span<const unsigned char> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    std::string out;
    out.reserve(stream.size());
    const unsigned char* next_in = stream.data();
    std::size_t available_in = stream.size();
    unsigned char chunk[16384];
    for (;;) {
        unsigned char* next_out = chunk;
        std::size_t available_out = sizeof chunk;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
                                                    nullptr);
        // Appended before the result is checked, so the bytes of the last call are kept on
        // success.
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        // Input ended before the stream did, or the stream is damaged.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
    }
}

}  // namespace

AssetTable make_asset_table(std::span<const AssetEntry> entries, std::vector<std::string> global_digests) {
    AssetTable table;
    for (const auto& entry : entries) table.entries.emplace(std::string(entry.path), entry.brotli);
    table.global_digests = std::move(global_digests);
    // The index page gets an empty list of its own, so its digests are the global ones alone.
    table.page_digests.emplace("/index.html", std::vector<std::string>{});
    return table;
}

std::optional<std::string> asset_get(const AssetTable& table, std::string_view path) {
    auto found = table.entries.find(path);
    if (found == table.entries.end()) return std::nullopt;
    return decompress(found->second);
}

std::vector<std::string> page_csp_digests(const AssetTable& table, std::string_view page) {
    auto digests = table.global_digests;
    if (auto own = table.page_digests.find(page); own != table.page_digests.end())
        digests.insert(digests.end(), own->second.begin(), own->second.end());
    return digests;
}

std::string csp_header_for(const AssetTable& table, std::string_view path) {
    std::string policy(manifest::kContentSecurityPolicy);
    if (!path.ends_with(".html")) return policy;
    policy += "; script-src 'self'";
    // With one global digest, index.html gets the policy followed by "; script-src 'self'
    // 'sha256-…'".
    for (const auto& digest : page_csp_digests(table, path)) policy += " " + digest;
    return policy;
}

std::string_view media_type_for(std::string_view path) {
    struct Kind {
        std::string_view extension, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"},       {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"},    {".png", "image/png"},      {".ico", "image/x-icon"},
        {".json", "application/json"}, {".woff2", "font/woff2"},
    };
    // The first ending that matches wins; an unknown ending falls back to a generic binary type.
    for (const auto& kind : kinds)
        if (path.ends_with(kind.extension)) return kind.type;
    return "application/octet-stream";
}

std::string script_hash_source(std::string_view script) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    // For 32 digest bytes this is 4 × 11 + 1 = 45: 44 base64 characters plus the terminating NUL
    // that EVP_EncodeBlock writes.
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
}

}  // namespace tarvelin
