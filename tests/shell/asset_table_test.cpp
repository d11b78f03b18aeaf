/*
 * Checks an asset table built from Brotli-compressed files: a lookup by exact path gives the file
 * back decompressed, and the table also answers a security policy and media type per path. The
 * fixture builds three entries (a page, a large script and a stream cut in half) and one digest
 * list, and the tests read them back.
 */
#include "shell/asset_table.hpp"

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include "shell/bridge_script.hpp"
#include "shell/app_manifest.hpp"

namespace tarvelin {
namespace {

std::vector<unsigned char> brotli(std::string_view text) {
    // The buffer starts at the encoder's worst-case bound, and size goes in as its capacity and
    // comes back as the real length, so the resize keeps just the compressed bytes.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

struct AssetFixture : ::testing::Test {
    const std::string page = "<!doctype html><script type=module src=/assets/index-AbCd1234.js></script>";
    std::vector<unsigned char> page_z = brotli(page), script_z = brotli(std::string(100000, 'x')),
                               broken_z = brotli("abcdef");
    AssetTable table;

    void SetUp() override {
        // Cutting the compressed stream in half leaves it unfinished, so its lookup has to fail.
        broken_z.resize(broken_z.size() / 2);
        const AssetEntry entries[] = {{"/index.html", page_z},
                                      {"/assets/index-AbCd1234.js", script_z},
                                      {"/assets/index-broken00.css", broken_z}};
        table = make_asset_table(entries, {"'sha256-digest'"});
    }
};

TEST_F(AssetFixture, ExactPathsGiveTheFilesBack) {
    EXPECT_EQ(asset_get(table, "/index.html"), page);
    EXPECT_EQ(asset_get(table, "/assets/index-AbCd1234.js"), std::string(100000, 'x'));
    // Lookup matches the stored key exactly: a missing leading slash, other case, a trailing
    // slash, the root or an empty path find nothing.
    for (const char* path : {"index.html", "/INDEX.HTML", "/index.html/", "/", ""})
        EXPECT_EQ(asset_get(table, path), std::nullopt) << path;
    EXPECT_EQ(asset_get(table, "/assets/index-broken00.css"), std::nullopt);  // a damaged stream counts as absent
}

TEST_F(AssetFixture, PolicyAndDigests) {
    EXPECT_EQ(page_csp_digests(table, "/index.html"), (std::vector<std::string>{"'sha256-digest'"}));
    // A page that is not in the table gets the same digest list.
    EXPECT_EQ(page_csp_digests(table, "/other.html"), (std::vector<std::string>{"'sha256-digest'"}));
    EXPECT_EQ(csp_header_for(table, "/assets/index-AbCd1234.js"), manifest::kContentSecurityPolicy);
    // Only the page adds a script-src with the digests; the script keeps the base policy.
    EXPECT_EQ(csp_header_for(table, "/index.html"),
              std::string(manifest::kContentSecurityPolicy) + "; script-src 'self' 'sha256-digest'");
    EXPECT_EQ(media_type_for("/index.html"), "text/html");
    EXPECT_EQ(media_type_for("/assets/a.js"), "text/javascript");
    EXPECT_EQ(media_type_for("/assets/a.css"), "text/css");
}

TEST(Manifest, PolicyAndDigestForms) {
    EXPECT_EQ(manifest::kContentSecurityPolicy.size(), 187u);
    EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // Any script gives 53 characters: the quoted prefix of 8, 44 base64 characters of a 32-byte
    // digest and the closing quote.
    EXPECT_EQ(script_hash_source(bridge_script()).size(), 53u);
}

}  // namespace
}  // namespace tarvelin
