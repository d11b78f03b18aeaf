#pragma once
// The encrypted backup file: signature "QVBK01" 0x00 0x01, 16 bytes salt, 12 bytes nonce, the
// AES-256-GCM ciphertext of the plain archive, the 16-byte tag. Key by scrypt (N 2^17, r 8,
// p 1); the signature is the additional authenticated data. Both directions stream through a
// small buffer.
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "util/result.hpp"

namespace tarvelin {

inline constexpr std::uint64_t kMaxPlainArchive = 1ULL << 36;

// The work factor of the key derivation. The file format fixes log2 N = 17; tests lower it to
// run fast, and a file can only be read with the factor it was written with.
struct ScryptCost {
    unsigned log2_n = 17;
};

// Both directions end early with kStoppedText (file_io.hpp) once `stop` is requested.
//
// Encrypts the first `size` bytes of `plain_fd` (read from offset 0) into `out_fd` at its
// current position. Errors: the system's text, "密钥初始化失败", or "加密失败" for an archive
// longer than 2^36 bytes.
Status encrypt_archive(int plain_fd, std::uint64_t size, int out_fd, const std::string& password,
                       ScryptCost cost = {}, std::stop_token stop = {});

// Decrypts `encrypted` into `plain_fd` at its current position. Errors: the system's text,
// "不是 Tarvelin 加密备份文件" (also for anything but a regular file), "密钥初始化失败",
// "解密失败（密码错误或文件损坏）". The plaintext is whole and authentic only when this succeeds.
Status decrypt_archive(const std::filesystem::path& encrypted, int plain_fd, const std::string& password,
                       ScryptCost cost = {}, std::stop_token stop = {});

}  // namespace tarvelin
