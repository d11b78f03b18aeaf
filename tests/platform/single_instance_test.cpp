#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

// Waits (10 s at most) for a connection on the listener and reads what it asks for.
InstanceRequest next_request(int listener) {
    pollfd wait{listener, POLLIN, 0};
    if (::poll(&wait, 1, 10000) != 1) return InstanceRequest::Nothing;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) return InstanceRequest::Nothing;
    auto request = InstanceRequest::Pending;
    for (int i = 0; i < 100 && request == InstanceRequest::Pending; ++i) {
        pollfd data{connection, POLLIN, 0};
        ::poll(&data, 1, 100);
        request = read_instance_request(connection);
    }
    ::close(connection);
    return request;
}

// Runs `body` in a child process and answers its exit code (-1 when it did not exit).
int in_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

// The claim of a folder that must be usable (a refusal is a failure of the test).
InstanceClaim granted(const Result<InstanceClaim>& claim) {
    EXPECT_TRUE(claim) << claim.error();
    return claim ? *claim : InstanceClaim{};
}

sockaddr_un unix_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A process of uid 65534 that runs `body` and then stays, holding what it made, until it is
// ended with this object.
class Nobody {
public:
    explicit Nobody(const std::function<bool()>& body) {
        if (::pipe(ready_) != 0 || ::pipe(finish_) != 0) return;
        pid_ = ::fork();
        if (pid_ != 0) return;
        const char answer = become_nobody() && body() ? 'y' : 'n';
        (void)!::write(ready_[1], &answer, 1);
        char c;
        (void)!::read(finish_[0], &c, 1);
        ::_exit(0);
    }
    ~Nobody() {
        if (pid_ > 0) {
            (void)!::write(finish_[1], "x", 1);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {ready_[0], ready_[1], finish_[0], finish_[1]}) ::close(fd);
    }
    Nobody(const Nobody&) = delete;
    Nobody& operator=(const Nobody&) = delete;

    // Whether `body` succeeded there.
    bool succeeded() const {
        char answer = 0;
        return pid_ > 0 && ::read(ready_[0], &answer, 1) == 1 && answer == 'y';
    }

private:
    pid_t pid_ = -1;
    int ready_[2] = {-1, -1};
    int finish_[2] = {-1, -1};
};

struct Folder {
    TempDir temp;
    fs::path data = temp / "data";
    fs::path socket = temp / "instance.sock";
    InstanceClaim claim() const { return granted(claim_instance(data, socket, ::geteuid())); }
};

TEST(SingleInstance, AnotherProcessHoldingTheFolderIsSeenUntilItEnds) {
    Folder folder;
    int ready[2], finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const auto claim = folder.claim();
        const char answer = claim.held_elsewhere ? 'y' : claim.listener >= 0 ? 'n' : '?';
        (void)!::write(ready[1], &answer, 1);
        char c;
        (void)!::read(finish[0], &c, 1);
        ::_exit(0);
    }
    char first = 0;
    ASSERT_EQ(::read(ready[0], &first, 1), 1);
    EXPECT_EQ(first, 'n');  // the first process finds no one, holds the folder and listens
    EXPECT_EQ(fs::status(folder.data).permissions() & fs::perms::all, fs::perms::owner_all);
    const auto second = folder.claim();
    EXPECT_TRUE(second.held_elsewhere);  // a second one sees the first and reaches it
    EXPECT_GE(second.holder, 0);
    EXPECT_EQ(second.listener, -1);
    // Another data folder is another instance.
    const auto elsewhere = granted(claim_instance(folder.temp / "other", folder.temp / "other.sock", ::geteuid()));
    EXPECT_FALSE(elsewhere.held_elsewhere);

    (void)!::write(finish[1], "x", 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    const auto third = folder.claim();  // released with the process; the socket it left is replaced
    EXPECT_FALSE(third.held_elsewhere);
    EXPECT_GE(third.listener, 0);
    EXPECT_EQ(in_child([&] { return folder.claim().held_elsewhere ? 0 : 1; }), 0);
    for (int fd : {ready[0], ready[1], finish[0], finish[1], second.holder, third.listener, elsewhere.listener})
        ::close(fd);
}

TEST(SingleInstance, ALaterStartAsksTheHolderToShowItsWindow) {
    Folder folder;
    const auto holder = folder.claim();
    ASSERT_GE(holder.listener, 0);

    const pid_t later = ::fork();
    ASSERT_GE(later, 0);
    if (later == 0) ::_exit(request_show(folder.claim()) ? 0 : 1);
    EXPECT_EQ(next_request(holder.listener), InstanceRequest::Show);
    int status = 0;
    ::waitpid(later, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A start that only checks (and so sends nothing) asks for nothing.
    const pid_t check = ::fork();
    ASSERT_GE(check, 0);
    if (check == 0) ::_exit(folder.claim().held_elsewhere ? 0 : 1);
    EXPECT_EQ(next_request(holder.listener), InstanceRequest::Nothing);
    ::waitpid(check, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_FALSE(request_show(holder)) << "the holder itself has no one to ask";
    ::close(holder.listener);
}

TEST(SingleInstance, TheSocketLiesInAPrivateRuntimeFolderElseInTheDataFolder) {
    TempDir temp;
    const fs::path runtime = temp / "runtime";
    fs::create_directory(runtime);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string kept = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    fs::permissions(runtime, fs::perms::owner_all);
    const auto first = instance_socket_path(temp / "a");
    EXPECT_EQ(first.parent_path(), runtime);
    EXPECT_EQ(first, instance_socket_path(temp / "a"));
    EXPECT_NE(first, instance_socket_path(temp / "b"));
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(instance_socket_path(temp / "a"), temp / "a" / "instance.sock");
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(instance_socket_path(temp / "a"), temp / "a" / "instance.sock");
    if (saved) ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

// Another user can neither reach the holder nor get this user's start to take a data folder or
// lock file of theirs for its own.
TEST(SingleInstance, AnotherUserCanNeitherReachNorPlantTheInstance) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user (uid 65534)";
    Folder folder;
    fs::permissions(folder.temp.path(), fs::perms::all);
    const auto holder = folder.claim();
    ASSERT_GE(holder.listener, 0);
    const std::string socket = folder.socket.string();
    EXPECT_EQ(in_child([&] {
                  if (!become_nobody()) return 3;
                  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                  const auto address = unix_address(socket);
                  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 1 : 0;
              }),
              0)
        << "the socket admits its owner only";
    ::close(holder.listener);

    // The other user made the folder first, private to them, and holds a lock in it.
    const fs::path planted = folder.temp / "planted";
    const Nobody squatter([&] {
        const int fd = ::mkdir(planted.c_str(), 0700) == 0
                           ? ::open((planted / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600)
                           : -1;
        return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    });
    ASSERT_TRUE(squatter.succeeded());
    const auto taken = claim_instance(planted, folder.temp / "planted.sock", ::geteuid());
    ASSERT_FALSE(taken) << "another user's folder was taken";
    EXPECT_EQ(taken.error(), "the data folder " + planted.string() + " belongs to another user (uid 65534)");

    // A folder of ours with their lock file in it (left from a time the folder was open).
    fs::create_directory(folder.data);
    std::ofstream(folder.data / "instance.lock") << "";
    ASSERT_EQ(::chown((folder.data / "instance.lock").c_str(), kNobody, kNobody), 0);
    const auto theirs = claim_instance(folder.data, folder.socket, ::geteuid());
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error(),
              "the lock file " + (folder.data / "instance.lock").string() + " belongs to another user (uid 65534)");
}

void open_folder(const fs::path& folder, fs::perms perms) {
    fs::create_directory(folder);
    fs::permissions(folder, perms);
}

// Whoever runs the test: a folder or lock file of the wrong kind, or a folder that others may
// write, ends the claim with the reason; it never counts as "no instance".
TEST(SingleInstance, AFolderOrLockFileThatCouldBePlantedIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& data, const fs::path& outside)> make;
        std::string reason;  // after the data folder's path, or the lock file's
        bool of_lock;
    } cases[] = {
        {"folder open to all", [](auto& d, auto&) { open_folder(d, fs::perms::all); },
         " may be written by other users (mode 0777)", false},
        {"folder open to its group", [](auto& d, auto&) { open_folder(d, fs::perms::owner_all | fs::perms::group_all); },
         " may be written by other users (mode 0770)", false},
        {"folder a file", [](auto& d, auto&) { std::ofstream(d) << ""; }, " is a link or no folder", false},
        {"lock a folder", [](auto& d, auto&) { fs::create_directories(d / "instance.lock"); },
         " is a link or no regular file", true},
        {"lock a link", [](auto& d, auto& o) {
             fs::create_directory(d);
             std::ofstream(o / "lock") << "";
             fs::create_symlink(o / "lock", d / "instance.lock");
         }, " is a link or no regular file", true},
        {"lock a link to nothing", [](auto& d, auto& o) {
             fs::create_directory(d);
             fs::create_symlink(o / "made-through-the-link", d / "instance.lock");
         }, " is a link or no regular file", true},
        {"lock a pipe", [](auto& d, auto&) {
             fs::create_directory(d);
             ::mkfifo((d / "instance.lock").c_str(), 0600);
         }, " is a link or no regular file", true},
    };
    for (const auto& c : cases) {
        Folder folder;
        const fs::path outside = folder.temp / "outside";
        fs::create_directory(outside);
        fs::permissions(outside, fs::perms::owner_all);
        c.make(folder.data, outside);
        const auto claim = claim_instance(folder.data, folder.socket, ::geteuid());
        ASSERT_FALSE(claim) << c.what;
        const fs::path named = c.of_lock ? folder.data / "instance.lock" : folder.data;
        EXPECT_EQ(claim.error(), (c.of_lock ? "the lock file " : "the data folder ") + named.string() + c.reason)
            << c.what;
        EXPECT_FALSE(fs::exists(folder.socket)) << c.what;
        EXPECT_FALSE(fs::exists(outside / "made-through-the-link")) << c.what;
    }

    // Open to others only for reading, it is the user's own folder still.
    Folder readable;
    fs::create_directory(readable.data);
    fs::permissions(readable.data, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                       fs::perms::group_exec | fs::perms::others_exec);
    const auto claim = readable.claim();
    EXPECT_GE(claim.listener, 0);
    ::close(claim.listener);

    // The folder must be the claiming user's own.
    Folder mine;
    const auto other = claim_instance(mine.data, mine.socket, ::geteuid() + 1);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "the data folder " + mine.data.string() + " belongs to another user (uid " +
                                 std::to_string(::geteuid()) + ")");
}

// A data folder moved to another disk and linked back, or kept by a dotfile manager, is used when
// only its user could have made or turned the link and what it leads to. Every other link is
// refused with the reason, and nothing is made through it.
TEST(SingleInstance, ADataFolderReachedThroughALinkIsUsedOnlyWhenNoOneElseCouldTurnIt) {
    struct Paths {
        fs::path holder;  // the folder with the link in it
        fs::path target;  // a private folder of the user's own elsewhere
        fs::path link;    // the data folder's name
    };
    const auto link_to = [](const Paths& p, const fs::path& to) { fs::create_directory_symlink(to, p.link); };
    const auto by_nobody = [](const fs::path& path) { return ::lchown(path.c_str(), kNobody, kNobody) == 0; };
    struct Case {
        const char* what;
        bool needs_root;
        // Makes the link and answers the reason it is refused for, after "the data folder {link}
        // is a link"; empty when the folder is to be used.
        std::function<std::string(const Paths&)> make;
    } cases[] = {
        {"the user's own", false, [&](const Paths& p) {
             link_to(p, p.target);
             return std::string();
         }},
        {"relative", false, [&](const Paths& p) {
             link_to(p, "../disk/data");
             return std::string();
         }},
        {"in a folder open to all", false, [&](const Paths& p) {
             link_to(p, p.target);
             fs::permissions(p.holder, fs::perms::all);
             return " in " + p.holder.string() + ", which may be written by other users (mode 0777)";
         }},
        {"in a folder like /tmp", false, [&](const Paths& p) {
             link_to(p, p.target);
             fs::permissions(p.holder, fs::perms::all | fs::perms::sticky_bit);
             return " in " + p.holder.string() + ", which may be written by other users (mode 1777)";
         }},
        {"to a folder its group may write", false, [&](const Paths& p) {
             link_to(p, p.target);
             fs::permissions(p.target, fs::perms::owner_all | fs::perms::group_all);
             return " to " + p.target.string() + ", which may be written by other users (mode 0770)";
         }},
        {"to a further link", false, [&](const Paths& p) {
             const auto hop = p.target.parent_path() / "hop";
             fs::create_directory_symlink(p.target, hop);
             link_to(p, hop);
             return " to " + hop.string() + ", which is a link or no folder";
         }},
        {"to a file", false, [&](const Paths& p) {
             std::ofstream(p.target / "file") << "";
             link_to(p, p.target / "file");
             return " to " + (p.target / "file").string() + ", which is a link or no folder";
         }},
        {"to nothing (a disk not mounted)", false, [&](const Paths& p) {
             link_to(p, p.target / "gone");
             return " to " + (p.target / "gone").string() + ", which is missing";
         }},
        {"of another user", true, [&](const Paths& p) {
             link_to(p, p.target);
             EXPECT_TRUE(by_nobody(p.link));
             return std::string(" of another user (uid 65534)");
         }},
        {"in another user's folder", true, [&](const Paths& p) {
             link_to(p, p.target);
             EXPECT_TRUE(by_nobody(p.holder));
             return " in " + p.holder.string() + ", which belongs to another user (uid 65534)";
         }},
        {"to another user's folder", true, [&](const Paths& p) {
             link_to(p, p.target);
             EXPECT_TRUE(by_nobody(p.target));
             return " to " + p.target.string() + ", which belongs to another user (uid 65534)";
         }},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file to another user
        SCOPED_TRACE(c.what);
        TempDir temp;
        const Paths paths{temp / "home", temp / "disk" / "data", temp / "home" / "data"};
        fs::create_directories(paths.target);
        fs::create_directory(paths.holder);
        for (const auto& folder : {paths.holder, paths.target}) fs::permissions(folder, fs::perms::owner_all);
        const std::string reason = c.make(paths);
        const auto claim = claim_instance(paths.link, temp / "instance.sock", ::geteuid());
        if (reason.empty()) {
            ASSERT_TRUE(claim) << claim.error();
            EXPECT_GE(claim->listener, 0);
            EXPECT_TRUE(fs::is_regular_file(paths.target / "instance.lock")) << "the lock lies in the target";
            ::close(claim->listener);
            continue;
        }
        ASSERT_FALSE(claim);
        EXPECT_EQ(claim.error(), "the data folder " + paths.link.string() + " is a link" + reason);
        EXPECT_FALSE(fs::exists(temp / "instance.sock"));
        EXPECT_FALSE(fs::exists(paths.target / "instance.lock"));
        EXPECT_FALSE(fs::exists(paths.target / "gone")) << "nothing is made through the link";
    }
}

// A later start talks only to a holder that runs as its own user, and the holder's peer check
// is the one the claim makes with that user.
TEST(SingleInstance, ALaterStartTalksOnlyToAHolderOfItsOwnUser) {
    Folder folder;
    const auto holder = folder.claim();
    ASSERT_GE(holder.listener, 0);
    const int same = connect_to_holder(folder.socket, ::geteuid());
    EXPECT_GE(same, 0);
    EXPECT_TRUE(peer_runs_as(same, ::geteuid()));
    EXPECT_FALSE(peer_runs_as(same, ::geteuid() + 1));
    EXPECT_EQ(connect_to_holder(folder.socket, ::geteuid() + 1), -1) << "a holder of another user is not asked";
    ::close(same);
    ::close(holder.listener);

    if (::geteuid() != 0) return;  // below: a listener that really runs as another user (uid 65534)
    const fs::path open = folder.temp / "open";
    fs::create_directory(open);
    fs::permissions(folder.temp.path(), fs::perms::all);
    fs::permissions(open, fs::perms::all);
    const fs::path socket = open / "impostor.sock";
    const Nobody impostor([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const auto address = unix_address(socket);
        ::umask(0);
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0;
    });
    ASSERT_TRUE(impostor.succeeded());
    EXPECT_EQ(connect_to_holder(socket, ::geteuid()), -1) << "a listener of uid 65534 was taken for the holder";
}

}  // namespace
}  // namespace tarvelin
