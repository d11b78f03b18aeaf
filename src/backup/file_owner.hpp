#pragma once
// Whose files in a folder that others may write are a backup's or a restore's own: only such
// files are read as its baseline, counted as its archives, or removed.
#include <sys/stat.h>
#include <sys/types.h>

namespace tarvelin {

// The user a run works as, and the owner the file system gives the files the run makes in the
// folder. A mount that maps owners (sshfs to an account with another uid, NTFS or exFAT mounted
// with a fixed uid, bindfs) shows the run's own files under the second; elsewhere both are one.
class FileOwner {
public:
    FileOwner(uid_t user) : user_(user), shown_(user) {}  // NOLINT: a user alone is an owner
    FileOwner(uid_t user, uid_t shown) : user_(user), shown_(shown) {}

    // A regular file (not a link to one) of this owner.
    bool owns(const struct stat& st) const {
        return S_ISREG(st.st_mode) && (st.st_uid == user_ || st.st_uid == shown_);
    }

private:
    uid_t user_;
    uid_t shown_;
};

}  // namespace tarvelin
