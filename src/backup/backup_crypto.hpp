#pragma once
// The encrypted backup file: signature "QVBK01" 0x00 0x01, 16 bytes salt, 12 bytes nonce, the
// AES-256-GCM ciphertext of the plain archive, the 16-byte tag. Key by scrypt (N 2^17, r 8,
// p 1); the signature is the additional authenticated data.
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace tarvelin {

inline constexpr std::uint64_t kMaxPlainArchive = 1ULL << 36;

// Encrypts `plain` into `encrypted`, which must not exist yet. Errors: the system's text,
// "密钥初始化失败", or "加密失败" for an archive longer than 2^36 bytes. A partial encrypted
// file is removed.
Status encrypt_archive(const std::filesystem::path& plain, const std::filesystem::path& encrypted,
                       const std::string& password);

// Decrypts `encrypted` into the new file `plain` (readable by this user only). Errors: the
// system's text, "不是 Tarvelin 加密备份文件", "密钥初始化失败",
// "解密失败（密码错误或文件损坏）". On any error `plain` does not remain.
Status decrypt_archive(const std::filesystem::path& encrypted, const std::filesystem::path& plain,
                       const std::string& password);

}  // namespace tarvelin
