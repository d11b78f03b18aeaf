#include "backup/backup_crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/os_error.hpp"

namespace tarvelin {
namespace {

constexpr std::array<unsigned char, 8> kSignature{'Q', 'V', 'B', 'K', '0', '1', 0x00, 0x01};
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kHeaderLen = kSignature.size() + kSaltLen + kNonceLen;  // 36
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kScryptN = 1ULL << 17;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
// 128 * r * N bytes of working memory, with room for the library's own blocks.
constexpr std::uint64_t kScryptMaxMem = 256ULL << 20;

constexpr const char* kKeyFailed = "密钥初始化失败";
constexpr const char* kEncryptFailed = "加密失败";
constexpr const char* kDecryptFailed = "解密失败（密码错误或文件损坏）";

std::string errno_text(int code) { return os_error_text(std::error_code(code, std::generic_category())); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closing can report a late write error.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// Fills the buffer unless the file ends first; the count read, or the errno.
Result<std::size_t> read_full(int fd, unsigned char* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::read(fd, data + done, len - done);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Status write_full(int fd, const unsigned char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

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
                    bool encrypt) {
    Key key;
    if (EVP_PBE_scrypt(password.data(), password.size(), salt, kSaltLen, kScryptN, kScryptR, kScryptP,
                       kScryptMaxMem, key.bytes.data(), key.bytes.size()) != 1) {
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

// Runs `bytes` bytes of `in` through the cipher into `out`; `broken` when the cipher fails or the
// input ends early.
Status pump(EVP_CIPHER_CTX* ctx, int in, int out, std::uint64_t bytes, const char* broken) {
    std::vector<unsigned char> buf(kChunk), res(kChunk + 16);
    while (bytes > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kChunk));
        auto got = read_full(in, buf.data(), want);
        if (!got) return fail(got.error());
        if (*got != want) return fail(broken);
        int n = 0;
        if (EVP_CipherUpdate(ctx, res.data(), &n, buf.data(), static_cast<int>(want)) != 1) return fail(broken);
        if (auto w = write_full(out, res.data(), static_cast<std::size_t>(n)); !w) return w;
        bytes -= want;
    }
    return {};
}

Status encrypt_into(int in, std::uint64_t size, int out, const std::string& password) {
    std::array<unsigned char, kHeaderLen> header{};
    std::memcpy(header.data(), kSignature.data(), kSignature.size());
    if (RAND_bytes(header.data() + kSignature.size(), kSaltLen + kNonceLen) != 1) return fail(kKeyFailed);
    auto ctx = start_cipher(password, header.data() + kSignature.size(), header.data() + kSignature.size() + kSaltLen,
                            true);
    if (!ctx) return fail(kKeyFailed);
    if (auto w = write_full(out, header.data(), header.size()); !w) return w;
    if (auto p = pump(ctx.get(), in, out, size, kEncryptFailed); !p) return p;
    std::array<unsigned char, kTagLen> tag{};
    int n = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), tag.data(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1) {
        return fail(kEncryptFailed);
    }
    return write_full(out, tag.data(), tag.size());
}

Status decrypt_into(int in, std::uint64_t size, int out, const std::string& password,
                    const std::array<unsigned char, kHeaderLen>& header) {
    auto ctx = start_cipher(password, header.data() + kSignature.size(), header.data() + kSignature.size() + kSaltLen,
                            false);
    if (!ctx) return fail(kKeyFailed);
    if (size < kHeaderLen + kTagLen || size > kMaxPlainArchive + kHeaderLen + kTagLen) return fail(kDecryptFailed);
    if (auto p = pump(ctx.get(), in, out, size - kHeaderLen - kTagLen, kDecryptFailed); !p) return p;
    std::array<unsigned char, kTagLen> tag{};
    auto got = read_full(in, tag.data(), tag.size());
    if (!got) return fail(got.error());
    int n = 0;
    if (*got != tag.size() || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), tag.data(), &n) != 1) {
        return fail(kDecryptFailed);
    }
    return {};
}

Result<std::uint64_t> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// Writes a new file through `produce`; the file is removed unless everything, closing
// included, succeeded.
template <class Produce>
Status produce_file(const std::filesystem::path& path, mode_t mode, Produce produce) {
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.get() < 0) return fail(errno_text(errno));
    Status done = produce(out.get());
    if (done && out.close() != 0) done = fail(errno_text(errno));
    if (!done) ::unlink(path.c_str());
    return done;
}

}  // namespace

Status encrypt_archive(const std::filesystem::path& plain, const std::filesystem::path& encrypted,
                       const std::string& password) {
    Fd in(::open(plain.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(errno_text(errno));
    const auto size = file_size(in.get());
    if (!size) return fail(size.error());
    if (*size > kMaxPlainArchive) return fail(kEncryptFailed);
    return produce_file(encrypted, 0644, [&](int out) { return encrypt_into(in.get(), *size, out, password); });
}

Status decrypt_archive(const std::filesystem::path& encrypted, const std::filesystem::path& plain,
                       const std::string& password) {
    Fd in(::open(encrypted.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(errno_text(errno));
    const auto size = file_size(in.get());
    if (!size) return fail(size.error());
    std::array<unsigned char, kHeaderLen> header{};
    const auto got = read_full(in.get(), header.data(), header.size());
    if (!got) return fail(got.error());
    if (*got < kHeaderLen || std::memcmp(header.data(), kSignature.data(), kSignature.size()) != 0) {
        return fail("不是 Tarvelin 加密备份文件");
    }
    return produce_file(plain, 0600, [&](int out) { return decrypt_into(in.get(), *size, out, password, header); });
}

}  // namespace tarvelin
