#pragma once
// The encrypted backup file: signature "QVBK01" 0x00 0x01, 16 bytes salt, 12 bytes nonce, the
// AES-256-GCM ciphertext of the plain archive, the 16-byte tag. Key by scrypt (N 2^17, r 8,
// p 1); the signature is the additional authenticated data. Both directions stream.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarvelin {

inline constexpr std::uint64_t kMaxPlainArchive = 1ULL << 36;

// The work factor of the key derivation. The file format fixes log2 N = 17; tests lower it to
// run fast, and a file can only be read with the factor it was written with.
struct ScryptCost {
    unsigned log2_n = 17;
};

// What shows whether a password is the one a file was sealed with, without the file: a salt and
// 16 bytes that scrypt derives, at the files' work factor, from the password with that salt
// beside the key (its output past the key's 32 bytes). Testing a guess against it costs what
// testing one against an encrypted file does, and it tells nothing of the key.
struct PasswordCheck {
    std::string salt;   // 16 bytes
    std::string value;  // 16 bytes
    bool operator==(const PasswordCheck&) const = default;
};

// True when `password` derives `check`'s value from its salt at the work factor `cost`.
bool password_matches(const std::string& password, const PasswordCheck& check, ScryptCost cost = {});

// An encrypted backup file written as its plain archive comes: the header first, the ciphertext
// as the archive's bytes come, the tag once the archive is whole; no plaintext ever reaches the
// file. The file is written from offset 0 on. The key is derived when the first byte comes, so
// that a run that writes nothing pays nothing for it.
//
// A few bytes of the archive may be written before their value is known (a header that counts
// what follows it): `hold` reserves their place (zeros stand there until they are filled, so
// each ciphertext byte is written once) and `fill` gives them their value; the tag covers the
// bytes filled in, as though they had come so in the first place.
//
// Errors: the system's text, "密钥初始化失败", or "加密失败" for an archive longer than 2^36
// bytes. The first is the seal's: it is the answer of every later call.
class ArchiveSeal {
public:
    ArchiveSeal(int fd, std::string password, ScryptCost cost = {});
    ~ArchiveSeal();
    ArchiveSeal(const ArchiveSeal&) = delete;
    ArchiveSeal& operator=(const ArchiveSeal&) = delete;

    // The archive's next bytes.
    Status append(std::string_view plain);
    // The archive's next bytes, to be given their value by `fill`.
    Status hold(std::string_view placeholder);
    // The value of bytes held at archive offset `at`; as many as were held there.
    Status fill(std::uint64_t at, std::string_view plain);
    // Writes the tag after the last byte: the file is whole. Every held byte must be filled.
    Status finish();

    // The bytes of the archive so far.
    std::uint64_t size() const { return size_; }
    // The check of the password with the salt of this file; none before its first byte.
    std::optional<PasswordCheck> password_check() const;
    // The seal's first error when it was the key's or the cipher's, not one of writing the file.
    std::optional<std::string> cipher_error() const { return cipher_failed_ ? error_ : std::nullopt; }

private:
    struct State;
    Status failed(std::string text, bool cipher = false);
    Status started();
    Status put(std::string_view plain, bool held);

    int fd_;
    std::string password_;  // wiped once the key is derived
    ScryptCost cost_;
    std::unique_ptr<State> state_;  // from the first byte on
    std::uint64_t size_ = 0;
    std::optional<std::string> error_;
    bool cipher_failed_ = false;
};

// Decrypts `encrypted` into `plain_fd` at its current position; ends early with kStoppedText
// (file_io.hpp) once `stop` is requested. Errors: the system's text,
// "不是 Tarvelin 加密备份文件" (also for anything but a regular file), "密钥初始化失败",
// "解密失败（密码错误或文件损坏）". The plaintext is whole and authentic only when this succeeds.
Status decrypt_archive(const std::filesystem::path& encrypted, int plain_fd, const std::string& password,
                       ScryptCost cost = {}, std::stop_token stop = {});

}  // namespace tarvelin
