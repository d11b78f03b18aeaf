#pragma once
// Restoring an encrypted backup into a folder.
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "backup/backup_crypto.hpp"
#include "backup/staging.hpp"
#include "backup/zip_write.hpp"
#include "util/result.hpp"

namespace tarvelin {

// Decrypts the encrypted backup `file` with `password` into a temporary archive without a name in
// the system's temporary folder (so none is left when the process dies) and extracts it into
// `dest` (created when missing). The number of files written, or the error text: "不是 Tarvelin 加密备份文件",
// "密钥初始化失败", "解密失败（密码错误或文件损坏）", or a file or archive error; the failures of
// an entry name it (extract_backup_zip). The arguments are used exactly as given. Blocking; memory stays small whatever
// the sizes.
// Once `stop` is requested it ends with kStoppedText (file_io.hpp) between entries or chunks;
// files restored by then stay, the entry being written does not appear.
Result<std::uint64_t> backup_restore(const std::string& file, const std::string& password, const std::string& dest,
                                     ScryptCost cost = {}, std::stop_token stop = {});

struct RestoreTuning {
    // How the restore makes its files and puts them in place.
    FileCalls files{};
    // Threads that read entries and write their files.
    unsigned workers = default_zip_workers();
};

// Extracts every entry of the archive in `archive_fd` but the top-level manifest into `dest`.
// Workers stream each file entry into a file without a name beside its place and put it there
// only once it was read whole and its CRC checked, so a damaged entry leaves an existing file of
// its name as it was and a crash leaves no part file. The entries are checked in the archive's
// order: the first that fails ends the extraction with every entry before it in place; of those
// after it, only files being written then (at most 256) may be in place.
// The restoring user's files in `dest`, and those of the owner the file system gives the files the
// restore makes there (FileOwner: a mount that maps owners shows them under another uid), are its
// own: a restored file keeps the mode of the file it replaces only when that is such a regular
// file, else it gets a new file's. It never replaces a file this extraction wrote (the same
// file, or where the file system ignores case, a name that differs only in case, in any script):
// that entry fails, naming the other, before anything is put in its place. Such staging files
// that a killed restore left under the name of an entry are removed first, unless they are
// entries of the archive themselves. An entry that would land outside `dest` (an absolute name, a
// component ".."), or whose way into `dest` passes a symbolic link, stops the extraction with
// "非法 zip 条目：{name}"; any other name, the bytes the archive holds, is a file name like any
// other, a backslash a character of it. Other failures of an entry read "恢复 {name} 失败：{text}", the text the system's or the
// ZIP reader's (an entry that is neither stored nor Deflate, or holds more than its declared
// size, too). The number of files written.
Result<std::uint64_t> extract_backup_zip(int archive_fd, const std::filesystem::path& dest, std::stop_token stop = {},
                                         const RestoreTuning& tuning = {});

}  // namespace tarvelin
