#include "backup/backup_crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "backup/file_io.hpp"
#include "util/unique_fd.hpp"
#include "util/os_error.hpp"

namespace tarvelin {
namespace {

constexpr std::array<unsigned char, 8> kSignature{'Q', 'V', 'B', 'K', '0', '1', 0x00, 0x01};
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kHeaderLen = kSignature.size() + kSaltLen + kNonceLen;  // 36
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;

constexpr const char* kKeyFailed = "密钥初始化失败";
constexpr const char* kEncryptFailed = "加密失败";
constexpr const char* kDecryptFailed = "解密失败（密码错误或文件损坏）";
constexpr const char* kNotBackup = "不是 Tarvelin 加密备份文件";

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The key is wiped when the cipher holds its own schedule.
struct Key {
    std::array<unsigned char, 32> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// AES-256-GCM set up for one direction, the signature already fed as additional data.
Cipher start_cipher(const std::string& password, const unsigned char* salt, const unsigned char* nonce,
                    bool encrypt, ScryptCost cost) {
    Key key;
    const std::uint64_t n = 1ULL << cost.log2_n;
    // 128 * r * N bytes of working memory, with room for the library's own blocks.
    const std::uint64_t max_mem = 2 * 128 * kScryptR * n;
    if (EVP_PBE_scrypt(password.data(), password.size(), salt, kSaltLen, n, kScryptR, kScryptP, max_mem,
                       key.bytes.data(), key.bytes.size()) != 1) {
        return nullptr;
    }
    Cipher ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce, encrypt) != 1) {
        return nullptr;
    }
    int out_len = 0;
    if (EVP_CipherUpdate(ctx.get(), nullptr, &out_len, kSignature.data(), kSignature.size()) != 1) return nullptr;
    return ctx;
}

std::string_view bytes_of(const unsigned char* data, std::size_t len) {
    return {reinterpret_cast<const char*>(data), len};
}

// Runs `bytes` bytes of `in` from `offset` through the cipher into `out`; `broken` when the
// cipher fails or the input ends early.
Status pump(EVP_CIPHER_CTX* ctx, int in, std::uint64_t offset, int out, std::uint64_t bytes, const char* broken,
            const std::stop_token& stop) {
    std::vector<unsigned char> buf(kChunk), res(kChunk + 16);
    while (bytes > 0) {
        if (stop.stop_requested()) return fail(kStoppedText);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kChunk));
        auto got = pread_full(in, buf.data(), want, offset);
        if (!got) return fail(got.error());
        if (*got != want) return fail(broken);
        int n = 0;
        if (EVP_CipherUpdate(ctx, res.data(), &n, buf.data(), static_cast<int>(want)) != 1) return fail(broken);
        if (auto w = write_full(out, bytes_of(res.data(), static_cast<std::size_t>(n))); !w) return w;
        bytes -= want;
        offset += want;
    }
    return {};
}

Status decrypt_into(int in, std::uint64_t size, int out, const std::string& password,
                    const std::array<unsigned char, kHeaderLen>& header, ScryptCost cost, const std::stop_token& stop) {
    auto ctx = start_cipher(password, header.data() + kSignature.size(), header.data() + kSignature.size() + kSaltLen,
                            false, cost);
    if (!ctx) return fail(kKeyFailed);
    if (size < kHeaderLen + kTagLen || size > kMaxPlainArchive + kHeaderLen + kTagLen) return fail(kDecryptFailed);
    if (auto p = pump(ctx.get(), in, kHeaderLen, out, size - kHeaderLen - kTagLen, kDecryptFailed, stop); !p) {
        return p;
    }
    std::array<unsigned char, kTagLen> tag{};
    auto got = pread_full(in, tag.data(), tag.size(), size - kTagLen);
    if (!got) return fail(got.error());
    int n = 0;
    if (*got != tag.size() || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), tag.data(), &n) != 1) {
        return fail(kDecryptFailed);
    }
    return {};
}

}  // namespace

Status encrypt_archive(int plain_fd, std::uint64_t size, int out_fd, const std::string& password, ScryptCost cost,
                       std::stop_token stop) {
    if (size > kMaxPlainArchive) return fail(kEncryptFailed);
    std::array<unsigned char, kHeaderLen> header{};
    std::memcpy(header.data(), kSignature.data(), kSignature.size());
    if (RAND_bytes(header.data() + kSignature.size(), kSaltLen + kNonceLen) != 1) return fail(kKeyFailed);
    auto ctx = start_cipher(password, header.data() + kSignature.size(), header.data() + kSignature.size() + kSaltLen,
                            true, cost);
    if (!ctx) return fail(kKeyFailed);
    if (auto w = write_full(out_fd, bytes_of(header.data(), header.size())); !w) return w;
    if (auto p = pump(ctx.get(), plain_fd, 0, out_fd, size, kEncryptFailed, stop); !p) return p;
    std::array<unsigned char, kTagLen> tag{};
    int n = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), tag.data(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1) {
        return fail(kEncryptFailed);
    }
    return write_full(out_fd, bytes_of(tag.data(), tag.size()));
}

Status decrypt_archive(const std::filesystem::path& encrypted, int plain_fd, const std::string& password,
                       ScryptCost cost, std::stop_token stop) {
    // Without blocking: a FIFO given as the backup must not wait for a writer.
    UniqueFd in(::open(encrypted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(kNotBackup);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::array<unsigned char, kHeaderLen> header{};
    const auto got = pread_full(in.get(), header.data(), header.size(), 0);
    if (!got) return fail(got.error());
    if (*got < kHeaderLen || std::memcmp(header.data(), kSignature.data(), kSignature.size()) != 0) {
        return fail(kNotBackup);
    }
    return decrypt_into(in.get(), size, plain_fd, password, header, cost, stop);
}

}  // namespace tarvelin
