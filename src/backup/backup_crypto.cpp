#include "backup/backup_crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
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
constexpr std::size_t kCheckLen = 16;
constexpr std::size_t kHeaderLen = kSignature.size() + kSaltLen + kNonceLen;  // 36
constexpr std::size_t kSaltAt = kSignature.size();
constexpr std::size_t kNonceAt = kSaltAt + kSaltLen;
constexpr std::size_t kChunk = 64 * 1024;
// The most the cipher is given in one call (it counts in int).
constexpr std::size_t kMaxUpdate = 1 << 30;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;

constexpr const char* kKeyFailed = "密钥初始化失败";
constexpr const char* kEncryptFailed = "加密失败";
constexpr const char* kDecryptFailed = "解密失败（密码错误或文件损坏）";
constexpr const char* kNotBackup = "不是 Tarvelin 加密备份文件";

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The key is wiped when the cipher holds its own schedule. The check comes out of the same
// derivation: scrypt's last step yields each further block independently of the blocks before,
// so the key is the one a derivation of 32 bytes gives.
struct Key {
    std::array<unsigned char, 32> bytes{};
    std::array<unsigned char, kCheckLen> check{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool derive_key(const std::string& password, const unsigned char* salt, ScryptCost cost, Key& key) {
    const std::uint64_t n = 1ULL << cost.log2_n;
    // 128 * r * N bytes of working memory, with room for the library's own blocks.
    const std::uint64_t max_mem = 2 * 128 * kScryptR * n;
    std::array<unsigned char, sizeof key.bytes + kCheckLen> out{};
    const bool done = EVP_PBE_scrypt(password.data(), password.size(), salt, kSaltLen, n, kScryptR, kScryptP, max_mem,
                                     out.data(), out.size()) == 1;
    std::memcpy(key.bytes.data(), out.data(), key.bytes.size());
    std::memcpy(key.check.data(), out.data() + key.bytes.size(), kCheckLen);
    OPENSSL_cleanse(out.data(), out.size());
    return done;
}

// Starts a message of AES-256-GCM under `key` and `nonce`, the signature fed as additional data.
bool begin_message(EVP_CIPHER_CTX* ctx, const Key& key, const unsigned char* nonce, bool encrypt) {
    int out_len = 0;
    return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce, encrypt) == 1 &&
           EVP_CipherUpdate(ctx, nullptr, &out_len, kSignature.data(), kSignature.size()) == 1;
}

// AES-256-GCM set up for one direction from the password and the header's salt and nonce.
CipherCtx start_cipher(const std::string& password, const unsigned char* header, bool encrypt, ScryptCost cost) {
    Key key;
    if (!derive_key(password, header + kSaltAt, cost, key)) return nullptr;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !begin_message(ctx.get(), key, header + kNonceAt, encrypt)) return nullptr;
    return ctx;
}

std::string_view bytes_of(const unsigned char* data, std::size_t len) {
    return {reinterpret_cast<const char*>(data), len};
}

// A block of GCM's hash (GHASH, over GF(2^128)): its 16 bytes as two big-endian halves.
struct Block {
    std::uint64_t hi = 0, lo = 0;
};

Block operator^(Block a, Block b) { return {a.hi ^ b.hi, a.lo ^ b.lo}; }

// x·y in GCM's field (NIST SP 800-38D, algorithm 1), with no branch on the values.
Block multiply(Block x, Block y) {
    Block z;
    for (int i = 0; i < 128; ++i) {
        const std::uint64_t bit = (i < 64 ? x.hi >> (63 - i) : x.lo >> (127 - i)) & 1;
        z.hi ^= y.hi & (0 - bit);
        z.lo ^= y.lo & (0 - bit);
        const std::uint64_t carry = 0 - (y.lo & 1);
        y.lo = (y.lo >> 1) | (y.hi << 63);
        y.hi = (y.hi >> 1) ^ (0xE100000000000000ULL & carry);
    }
    return z;
}

// GHASH's key H, the encryption of the zero block.
bool hash_key(const Key& key, Block& h) {
    const CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::array<unsigned char, 16> zero{}, out{};
    int n = 0;
    const bool done = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.bytes.data(), nullptr) == 1 &&
                      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                      EVP_EncryptUpdate(ctx.get(), out.data(), &n, zero.data(), static_cast<int>(zero.size())) == 1 &&
                      n == static_cast<int>(out.size());
    for (int i = 0; i < 8; ++i) {
        h.hi = h.hi << 8 | out[i];
        h.lo = h.lo << 8 | out[8 + i];
    }
    OPENSSL_cleanse(out.data(), out.size());
    return done;
}

// What the tag of a message changes by when the ciphertext blocks `changed` (block index to the
// XOR of old and new) change in a message of `blocks` blocks. GHASH is linear in its blocks: block
// k of n adds its change times H^(n-k+1) (the additional data's block comes first, the lengths'
// last). Summed Horner's way, each power made of H^(2^i).
Block tag_change(const std::map<std::uint64_t, Block>& changed, std::uint64_t blocks, Block h) {
    if (changed.empty()) return {};
    std::vector<Block> powers{h};
    while (powers.size() < 64 && (std::uint64_t{1} << powers.size()) <= blocks + 1) {
        powers.push_back(multiply(powers.back(), powers.back()));
    }
    const auto times_power = [&](Block x, std::uint64_t e) {
        for (std::size_t i = 0; e != 0; ++i, e >>= 1) {
            if (e & 1) x = multiply(x, powers[i]);
        }
        return x;
    };
    Block sum;
    std::uint64_t last = changed.begin()->first;
    for (const auto& [k, change] : changed) {
        sum = times_power(sum, k - last) ^ change;
        last = k;
    }
    return times_power(sum, blocks - last + 1);
}

// Runs `bytes` bytes of `in` from `offset` through the decrypting cipher into `out`.
Status pump(EVP_CIPHER_CTX* ctx, int in, std::uint64_t offset, int out, std::uint64_t bytes,
            const std::stop_token& stop) {
    std::vector<unsigned char> buf(kChunk), res(kChunk + 16);
    while (bytes > 0) {
        if (stop.stop_requested()) return fail(kStoppedText);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kChunk));
        auto got = pread_full(in, buf.data(), want, offset);
        if (!got) return fail(got.error());
        if (*got != want) return fail(kDecryptFailed);
        int n = 0;
        if (EVP_CipherUpdate(ctx, res.data(), &n, buf.data(), static_cast<int>(want)) != 1) return fail(kDecryptFailed);
        if (auto w = write_full(out, bytes_of(res.data(), static_cast<std::size_t>(n))); !w) return w;
        bytes -= want;
        offset += want;
    }
    return {};
}

Status decrypt_into(int in, std::uint64_t size, int out, const std::string& password,
                    const std::array<unsigned char, kHeaderLen>& header, ScryptCost cost, const std::stop_token& stop) {
    auto ctx = start_cipher(password, header.data(), false, cost);
    if (!ctx) return fail(kKeyFailed);
    if (size < kHeaderLen + kTagLen || size > kMaxPlainArchive + kHeaderLen + kTagLen) return fail(kDecryptFailed);
    if (auto p = pump(ctx.get(), in, kHeaderLen, out, size - kHeaderLen - kTagLen, stop); !p) return p;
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

bool password_matches(const std::string& password, const PasswordCheck& check, ScryptCost cost) {
    if (check.salt.size() != kSaltLen || check.value.size() != kCheckLen) return false;
    Key key;
    return derive_key(password, reinterpret_cast<const unsigned char*>(check.salt.data()), cost, key) &&
           CRYPTO_memcmp(key.check.data(), check.value.data(), kCheckLen) == 0;
}

struct ArchiveSeal::State {
    CipherCtx ctx;
    std::array<unsigned char, kHeaderLen> header{};
    std::array<unsigned char, kCheckLen> check{};
    Block h;
    // Bytes held for filling: where they are, the placeholder, and its ciphertext.
    struct Held {
        std::uint64_t at;
        std::string plain;
        std::string cipher;
    };
    std::vector<Held> held;
    std::map<std::uint64_t, Block> changed;  // by `fill`, as tag_change takes them
    std::string out;                         // the ciphertext on its way to the file

    ~State() { OPENSSL_cleanse(&h, sizeof h); }
};

ArchiveSeal::ArchiveSeal(int fd, std::string password, ScryptCost cost)
    : fd_(fd), password_(std::move(password)), cost_(cost) {}

ArchiveSeal::~ArchiveSeal() { OPENSSL_cleanse(password_.data(), password_.size()); }

Status ArchiveSeal::failed(std::string text, bool cipher) {
    if (!error_) {
        error_ = std::move(text);
        cipher_failed_ = cipher;
    }
    return fail(*error_);
}

Status ArchiveSeal::started() {
    if (state_) return {};
    auto state = std::make_unique<State>();
    std::memcpy(state->header.data(), kSignature.data(), kSignature.size());
    if (RAND_bytes(state->header.data() + kSaltAt, kSaltLen + kNonceLen) != 1) return failed(kKeyFailed, true);
    Key key;
    state->ctx.reset(EVP_CIPHER_CTX_new());
    if (!derive_key(password_, state->header.data() + kSaltAt, cost_, key) || !state->ctx ||
        !begin_message(state->ctx.get(), key, state->header.data() + kNonceAt, true) || !hash_key(key, state->h)) {
        return failed(kKeyFailed, true);
    }
    state->check = key.check;
    OPENSSL_cleanse(password_.data(), password_.size());
    password_.clear();
    if (auto w = pwrite_full(fd_, bytes_of(state->header.data(), kHeaderLen), 0); !w) return failed(w.error());
    state_ = std::move(state);
    return {};
}

Status ArchiveSeal::put(std::string_view plain, bool held) {
    if (error_) return fail(*error_);
    if (plain.size() > kMaxPlainArchive - size_) return failed(kEncryptFailed, true);
    if (auto begun = started(); !begun) return begun;
    std::string& out = state_->out;
    out.resize(plain.size());
    for (std::size_t done = 0; done < plain.size();) {
        const std::size_t n = std::min(plain.size() - done, kMaxUpdate);
        int len = 0;
        if (EVP_EncryptUpdate(state_->ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &len,
                              reinterpret_cast<const unsigned char*>(plain.data() + done), static_cast<int>(n)) != 1 ||
            len != static_cast<int>(n)) {
            return failed(kEncryptFailed, true);
        }
        done += n;
    }
    if (held) {
        state_->held.push_back({size_, std::string(plain), out});
        std::fill(out.begin(), out.end(), '\0');
    }
    if (auto w = pwrite_full(fd_, out, kHeaderLen + size_); !w) return failed(w.error());
    size_ += plain.size();
    return {};
}

std::optional<PasswordCheck> ArchiveSeal::password_check() const {
    if (!state_) return std::nullopt;
    return PasswordCheck{std::string(bytes_of(state_->header.data() + kSaltAt, kSaltLen)),
                         std::string(bytes_of(state_->check.data(), kCheckLen))};
}

Status ArchiveSeal::append(std::string_view plain) { return put(plain, false); }

Status ArchiveSeal::hold(std::string_view placeholder) { return put(placeholder, true); }

Status ArchiveSeal::fill(std::uint64_t at, std::string_view plain) {
    if (error_) return fail(*error_);
    if (!state_) return failed(kEncryptFailed, true);
    auto& held = state_->held;
    const auto it = std::find_if(held.begin(), held.end(), [at](const State::Held& h) { return h.at == at; });
    if (it == held.end() || it->plain.size() != plain.size()) return failed(kEncryptFailed, true);
    // The keystream is the same at the same place: the ciphertext changes as the plaintext does.
    std::string cipher = std::move(it->cipher);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const auto change = static_cast<unsigned char>(it->plain[i] ^ plain[i]);
        cipher[i] = static_cast<char>(static_cast<unsigned char>(cipher[i]) ^ change);
        const std::uint64_t offset = at + i;
        const unsigned shift = 8 * (7 - offset % 8);
        Block& block = state_->changed[offset / 16];
        (offset % 16 < 8 ? block.hi : block.lo) ^= std::uint64_t{change} << shift;
    }
    held.erase(it);
    if (auto w = pwrite_full(fd_, cipher, kHeaderLen + at); !w) return failed(w.error());
    return {};
}

Status ArchiveSeal::finish() {
    if (error_) return fail(*error_);
    if (auto begun = started(); !begun) return begun;
    if (!state_->held.empty()) return failed(kEncryptFailed, true);
    std::array<unsigned char, kTagLen> tag{};
    int n = 0;
    if (EVP_EncryptFinal_ex(state_->ctx.get(), tag.data(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1) {
        return failed(kEncryptFailed, true);
    }
    const Block change = tag_change(state_->changed, (size_ + 15) / 16, state_->h);
    for (int i = 0; i < 8; ++i) {
        tag[i] ^= static_cast<unsigned char>(change.hi >> (56 - 8 * i));
        tag[8 + i] ^= static_cast<unsigned char>(change.lo >> (56 - 8 * i));
    }
    if (auto w = pwrite_full(fd_, bytes_of(tag.data(), tag.size()), kHeaderLen + size_); !w) return failed(w.error());
    return {};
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
