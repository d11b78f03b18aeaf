// The encrypted backup file as its format is laid down, read and written here with OpenSSL directly:
// a change on the program's side that its own reader would follow (the header left out of the
// authenticated data, another scrypt parameter) makes its files unreadable to every other reader
// of the format, and these tests see it.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "backup/backup_crypto.hpp"
#include "backup/backup_manifest.hpp"
#include "backup/names.hpp"
#include "backup/restore.hpp"
#include "backup/run_backup.hpp"
#include "backup_fixture.hpp"
#include "clock/clock.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::kFastScrypt;
using testing::read_text;
using testing::tree;
using testing::write_text;

// The layout: signature, salt, nonce, ciphertext, tag.
const std::string kSignature("QVBK01\x00\x01", 8);
constexpr std::size_t kSaltAt = 8, kSaltLen = 16, kNonceAt = 24, kNonceLen = 12, kDataAt = 36, kTagLen = 16;
constexpr std::uint64_t kScryptR = 8, kScryptP = 1;
constexpr unsigned kFormatLog2N = 17;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// scrypt (N = 2^log2_n, r 8, p 1) of the password with the salt: 32 bytes, or `length`.
std::string derive_key(const std::string& password, const std::string& salt, unsigned log2_n,
                       std::size_t length = 32) {
    std::string key(length, '\0');
    const std::uint64_t n = 1ULL << log2_n;
    const int done = EVP_PBE_scrypt(password.data(), password.size(), bytes(salt), salt.size(), n, kScryptR, kScryptP,
                                    2 * 128 * kScryptR * n, reinterpret_cast<unsigned char*>(key.data()), key.size());
    EXPECT_EQ(done, 1);
    return key;
}

// AES-256-GCM with a 96-bit IV and the signature as additional data, one direction; on decryption
// `tag` is checked, on encryption it is filled. None when the cipher fails or the tag differs.
std::optional<std::string> gcm(bool encrypt, const std::string& key, const std::string& nonce, const std::string& in,
                               std::string& tag) {
    const std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    std::string out(in.size(), '\0');
    int len = 0, last = 0;
    auto* data = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), encrypt) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes(kSignature), static_cast<int>(kSignature.size())) != 1 ||
        EVP_CipherUpdate(ctx.get(), data, &len, bytes(in), static_cast<int>(in.size())) != 1) {
        return std::nullopt;
    }
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1) return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), data + len, &last) != 1) return std::nullopt;
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1) return std::nullopt;
    return out;
}

// The plain archive of an encrypted file; none when it is not one or does not authenticate.
std::optional<std::string> open_sealed(const std::string& file, const std::string& password, unsigned log2_n) {
    if (file.size() < kDataAt + kTagLen || file.substr(0, kSignature.size()) != kSignature) return std::nullopt;
    const std::string key = derive_key(password, file.substr(kSaltAt, kSaltLen), log2_n);
    std::string tag = file.substr(file.size() - kTagLen);
    return gcm(false, key, file.substr(kNonceAt, kNonceLen), file.substr(kDataAt, file.size() - kDataAt - kTagLen),
               tag);
}

std::string seal(const std::string& plain, const std::string& password, const std::string& salt,
                 const std::string& nonce, unsigned log2_n) {
    std::string tag(kTagLen, '\0');
    const auto cipher = gcm(true, derive_key(password, salt, log2_n), nonce, plain, tag);
    EXPECT_TRUE(cipher);
    return kSignature + salt + nonce + cipher.value_or("") + tag;
}

// A small archive of two files, made with libzip.
std::string small_archive(const fs::path& at) {
    int err = 0;
    zip_t* za = zip_open(at.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    for (const auto& [name, content] : {std::pair<std::string, std::string>{"a.txt", "alpha"},
                                        {"sub/深.txt", std::string(3000, 'z')}}) {
        auto* copy = static_cast<char*>(std::malloc(content.size()));
        std::memcpy(copy, content.data(), content.size());
        zip_file_add(za, name.c_str(), zip_source_buffer(za, copy, content.size(), 1), ZIP_FL_ENC_UTF_8);
    }
    EXPECT_EQ(zip_close(za), 0);
    return read_text(at);
}

using EncryptedFormat = testing::RestoreFixture;

// What the program writes, a backup's archive and a file encrypted at the format's own work factor,
// opens here. The baseline's check of the password is what scrypt derives past the key, with the
// archive's salt: a guess costs as much against it as against the archive, and it holds nothing of
// the key.
TEST_F(EncryptedFormat, FilesTheProgramWritesOpenWithTheFormatsReader) {
    write_text(dir / "data" / "a.txt", "alpha");
    const auto outcome = run_backup(BackupSpec{(dir / "data").string(), (dir / "out").string(), BackupMode::Full, 0,
                                               true, "pass word"},
                                    *real_clock(), BackupTuning{default_zip_workers(), kFastScrypt});
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    fs::path sealed;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
        if (e.path().string().ends_with(".zip.qvbak")) sealed = e.path();
    }
    const auto plain = open_sealed(read_text(sealed), "pass word", kFastScrypt.log2_n);
    ASSERT_TRUE(plain) << "the backup does not authenticate";
    const auto baseline = baseline_from_json(read_text(dir / "out" / sidecar_file_name("data")));
    ASSERT_TRUE(baseline && baseline->password_check);
    const std::string salt = read_text(sealed).substr(kSaltAt, kSaltLen);
    EXPECT_EQ(baseline->password_check->salt, salt);
    EXPECT_EQ(baseline->password_check->value, derive_key("pass word", salt, kFastScrypt.log2_n, 48).substr(32));
    write_text(dir / "plain.zip", *plain);
    const auto entries = testing::read_archive(dir / "plain.zip");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].content, "alpha");
    EXPECT_EQ(entries[1].name, "tarvelin-manifest.json");

    const std::string archive = small_archive(dir / "small.zip");
    {
        const UniqueFd out(::open((dir / "default.qvbak").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ArchiveSeal seal(out.get(), "pw");
        ASSERT_TRUE(seal.append(archive));
        ASSERT_TRUE(seal.finish());
    }
    const std::string file = read_text(dir / "default.qvbak");
    EXPECT_EQ(file.size(), archive.size() + 52);
    EXPECT_EQ(open_sealed(file, "pw", kFormatLog2N), archive);
}

// A file made here, with salt and nonce of its own choosing, restores through the program.
TEST_F(EncryptedFormat, FilesOfTheFormatRestoreThroughTheProgram) {
    const std::string archive = small_archive(dir / "small.zip");
    const std::string salt(kSaltLen, '\x5a'), nonce = "fixed nonce!";
    write_text(dir / "made.zip.qvbak", seal(archive, "密码 pw", salt, nonce, kFastScrypt.log2_n));
    const auto restored = backup_restore((dir / "made.zip.qvbak").string(), "密码 pw", (dir / "back").string(),
                                         kFastScrypt);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, 2u);
    EXPECT_EQ(tree(dir / "back"), (std::vector<std::pair<std::string, std::string>>{
                                      {"a.txt", "alpha"}, {"sub/深.txt", std::string(3000, 'z')}}));
}

// Bytes written before their value is known and filled in later, wherever they fall in GCM's
// blocks: the tag covers the bytes as they end, as the format's reader checks it.
TEST_F(EncryptedFormat, BytesFilledInLaterAuthenticate) {
    std::string tail(5000, '\0');
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>(i * 7 + i / 13);
    struct Piece {
        std::string bytes;
        bool held;
    };
    const struct {
        const char* what;
        std::vector<Piece> pieces;
    } cases[] = {
        {"nothing held", {{"PK", false}, {tail, false}}},
        {"held first", {{"0123456789abcdefXYZ", true}, {tail, false}}},
        {"held across a block's edge", {{"abc", false}, {std::string(30, 'h'), true}, {tail, false}}},
        {"held inside one block", {{std::string(17, 'a'), false}, {"held", true}, {tail, false}}},
        {"held at the end", {{tail, false}, {"last bytes", true}}},
        {"held twice, far apart",
         {{"one", true}, {tail, false}, {tail + tail, false}, {std::string(40, 'x'), true}, {"!", false}}},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "sealed.qvbak";
        std::string expected;
        {
            const UniqueFd out(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ArchiveSeal seal(out.get(), "pw", kFastScrypt);
            std::vector<std::pair<std::uint64_t, std::string>> fills;
            for (const auto& piece : c.pieces) {
                if (piece.held) {
                    std::string value = piece.bytes;
                    for (char& ch : value) ch = static_cast<char>(ch ^ 0x5a);
                    fills.emplace_back(seal.size(), value);
                    ASSERT_TRUE(seal.hold(piece.bytes));
                    expected += value;
                } else {
                    ASSERT_TRUE(seal.append(piece.bytes));
                    expected += piece.bytes;
                }
            }
            // Until they are filled, zeros stand for the held bytes: no ciphertext is written twice.
            for (const auto& [at, value] : fills) {
                EXPECT_EQ(read_text(file).substr(kDataAt + at, value.size()), std::string(value.size(), '\0'));
                ASSERT_TRUE(seal.fill(at, value)) << c.what;
            }
            ASSERT_TRUE(seal.finish()) << c.what;
        }
        const std::string sealed = read_text(file);
        EXPECT_EQ(sealed.size(), expected.size() + 52) << c.what;
        const auto opened = open_sealed(sealed, "pw", kFastScrypt.log2_n);
        ASSERT_TRUE(opened) << c.what << ": the file does not authenticate";
        EXPECT_TRUE(*opened == expected) << c.what;
    }
    // Bytes never held cannot be filled, and an archive with bytes still held has no tag.
    const UniqueFd out(::open((dir / "refused.qvbak").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ArchiveSeal filled(out.get(), "pw", kFastScrypt);
    ASSERT_TRUE(filled.append("abc"));
    EXPECT_EQ(filled.fill(0, "xyz").error(), "加密失败");
    ArchiveSeal unfilled(out.get(), "pw", kFastScrypt);
    ASSERT_TRUE(unfilled.hold("abc"));
    EXPECT_EQ(unfilled.finish().error(), "加密失败");
}

// Bytes held at random places of random archives and filled in at random later moments, in any
// order, each file opened by OpenSSL in one go. Each layout puts the held bytes where GCM's hash
// treats them differently: the first block, the end of the last full block, inside a partial last
// block, across a block's edge, and many far apart.
TEST_F(EncryptedFormat, RandomlyHeldBytesAuthenticate) {
    enum class Layout { FirstBlock, LastFullBlock, PartialLastBlock, AcrossBlockEdge, Several };
    struct Span {
        std::size_t appended;  // bytes appended, then
        std::size_t held;      // bytes held
    };
    const auto spans_of = [](Layout layout, std::mt19937& gen) {
        const auto pick = [&](std::size_t lo, std::size_t hi) {
            return std::uniform_int_distribution<std::size_t>(lo, hi)(gen);
        };
        std::vector<Span> spans;
        switch (layout) {
            case Layout::FirstBlock: return std::vector<Span>{{0, pick(1, 16)}, {pick(0, 3000), 0}};
            case Layout::LastFullBlock: {
                const std::size_t into = pick(0, 15);
                return std::vector<Span>{{16 * pick(1, 300) + into, 16 - into}};
            }
            case Layout::PartialLastBlock: {
                const std::size_t into = pick(0, 14);
                return std::vector<Span>{{16 * pick(0, 300) + into, pick(1, 15 - into)}};
            }
            case Layout::AcrossBlockEdge: {
                const std::size_t into = pick(1, 15);
                return std::vector<Span>{{16 * pick(0, 300) + into, pick(17 - into, 40)}, {pick(0, 3000), 0}};
            }
            case Layout::Several:
                for (std::size_t n = pick(2, 6); n > 0; --n) spans.push_back({pick(0, 20000), pick(1, 40)});
                spans.push_back({pick(0, 100), 0});
                return spans;
        }
        return spans;
    };
    const auto random_bytes = [](std::mt19937& gen, std::size_t size) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(gen());
        return bytes;
    };
    for (unsigned seed = 1; seed <= 6; ++seed) {
        for (const Layout layout : {Layout::FirstBlock, Layout::LastFullBlock, Layout::PartialLastBlock,
                                    Layout::AcrossBlockEdge, Layout::Several}) {
            const auto what = "seed " + std::to_string(seed) + ", layout " + std::to_string(static_cast<int>(layout));
            std::mt19937 gen(seed * 16 + static_cast<unsigned>(layout));
            const fs::path file = dir / "random.qvbak";
            std::string expected;
            {
                const UniqueFd out(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
                ArchiveSeal seal(out.get(), "pw", kFastScrypt);
                std::vector<std::pair<std::uint64_t, std::string>> pending;
                const auto fill_one = [&](std::size_t i) {
                    const auto [at, value] = pending[i];
                    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                    return seal.fill(at, value);
                };
                for (const auto& span : spans_of(layout, gen)) {
                    if (span.appended != 0) {
                        const std::string bytes = random_bytes(gen, span.appended);
                        ASSERT_TRUE(seal.append(bytes));
                        expected += bytes;
                    }
                    if (span.held != 0) {
                        pending.emplace_back(seal.size(), random_bytes(gen, span.held));
                        ASSERT_TRUE(seal.hold(random_bytes(gen, span.held)));
                        expected += pending.back().second;
                    }
                    if (!pending.empty() && gen() % 2 == 0) {
                        ASSERT_TRUE(fill_one(gen() % pending.size())) << what;
                    }
                }
                while (!pending.empty()) {
                    ASSERT_TRUE(fill_one(gen() % pending.size())) << what;
                }
                ASSERT_TRUE(seal.finish()) << what;
            }
            const auto opened = open_sealed(read_text(file), "pw", kFastScrypt.log2_n);
            ASSERT_TRUE(opened) << what << ": the file does not authenticate";
            EXPECT_TRUE(*opened == expected) << what;
        }
    }
}

// Archives of a backup read the same encrypted and plain, the encrypted one decrypted by the
// format's reader and restored by the program: files of several chunks (whose headers are
// written last), and a name with a backslash.
TEST_F(EncryptedFormat, EncryptedArchivesAreThePlainOnesSealed) {
    const fs::path src = dir / "data";
    std::string large(3u << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i % 251) ^ (i >> 12));
    write_text(src / "large.bin", large);
    write_text(src / "a" / "c.txt", "in the folder");
    write_text(src / "a\\b", "backslash");
    write_text(src / "small.txt", "small");
    testing::ManualClock clock;
    const auto archive_of = [&](const std::string& password) {
        const fs::path out = dir / (password.empty() ? "plain" : "sealed");
        const auto outcome = run_backup(BackupSpec{src.string(), out.string(), BackupMode::Full, 0, true, password},
                                        clock, BackupTuning{2, kFastScrypt});
        EXPECT_TRUE(outcome.ok) << outcome.detail;
        for (const auto& name : testing::listing(out)) {
            if (is_rotation_member(name, "data")) return out / name;
        }
        return fs::path();
    };
    const fs::path plain = archive_of(""), sealed = archive_of("pw");
    ASSERT_TRUE(sealed.string().ends_with(".zip.qvbak")) << sealed;
    const auto opened = open_sealed(read_text(sealed), "pw", kFastScrypt.log2_n);
    ASSERT_TRUE(opened) << "the backup does not authenticate";
    EXPECT_TRUE(*opened == read_text(plain)) << "not the plain archive";

    const fs::path back = dir / "back";
    const auto restored = backup_restore(sealed.string(), "pw", back.string(), kFastScrypt);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, 4u);
    EXPECT_EQ(testing::tree(back), testing::tree(src));
}

}  // namespace
}  // namespace tarvelin
