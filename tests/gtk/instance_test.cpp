// The real program's single instance against later starts and against another local user: the
// `tarvelin` binary under a private Xvfb server with a fresh home, its window looked at with Xlib
// (never through the program), its runs read from its database. The program runs in a network
// namespace of its own, so a name it or another user binds meets no other program running here.
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "gtk/desktop_session.hpp"
#include "shell/app_manifest.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib defines macros (Status, Bool) that would change the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::exit_code;
using testing::start;

// The pids of running instances of the program that this test started.
std::set<pid_t> instances() { return testing::running(TARVELIN_EXE, ::getpid()); }

// A connection to the private X server, as a desktop's tools look at it.
class XView {
public:
    explicit XView(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        // A window may go between listing and looking at it; Xlib's own handler would end the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XView() {
        if (x_) XCloseDisplay(x_);
    }
    XView(const XView&) = delete;
    XView& operator=(const XView&) = delete;
    bool ok() const { return x_ != nullptr; }

    // A system tray for the program to dock into: the owner of the tray selection.
    void own_tray_selection() {
        const Window owner = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x_));
        XSetSelectionOwner(x_, XInternAtom(x_, name.c_str(), False), owner, CurrentTime);
        XSync(x_, False);
    }

    // Whether the main window of that process is mapped and viewable.
    bool shows_window_of(pid_t pid) {
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) return false;
        bool shown = false;
        for (unsigned i = 0; i < count && !shown; ++i) {
            XWindowAttributes attributes{};
            shown = window_pid(children[i]) == pid && has_title(children[i]) &&
                    XGetWindowAttributes(x_, children[i], &attributes) && attributes.map_state == IsViewable;
        }
        if (children) XFree(children);
        return shown;
    }

private:
    bool has_title(Window window) {
        XTextProperty text{};
        if (!XGetTextProperty(x_, window, &text, XInternAtom(x_, "_NET_WM_NAME", False)) || !text.value) return false;
        const bool same = std::string_view(reinterpret_cast<const char*>(text.value), text.nitems) ==
                          manifest::kMainWindow.title;
        XFree(text.value);
        return same;
    }

    long window_pid(Window window) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty(x_, window, XInternAtom(x_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data) == Success &&
            data && items == 1)
            pid = *reinterpret_cast<long*>(data);
        if (data) XFree(data);
        return pid;
    }

    Display* x_;
};

// A program start under a private desktop and home, ended with the test on every path.
struct Desktop {
    testing::Xvfb x;
    testing::TempDir dir;
    fs::path root = dir.path();
    fs::path out = root / "program.out";
    fs::path data = root / "share" / "com.qelv.tarvelin";
    std::vector<std::string> environment;
    std::set<pid_t> children;

    Desktop() {
        fs::create_directories(root / "bin");
        // A recording stand-in: no unit of the machine's user manager is touched.
        std::ofstream(root / "bin" / "systemctl") << "#!/bin/sh\nexit 0\n";
        fs::permissions(root / "bin" / "systemctl", fs::perms::owner_all);
        environment = testing::user_environment(root, x.display());
        environment.push_back("PATH=" + (root / "bin").string() + ":/usr/bin:/bin");
    }
    ~Desktop() {
        for (pid_t pid : children) testing::stop_process(pid);
    }

    pid_t run(const std::vector<std::string>& args) {
        const pid_t pid = start(args, environment, out);
        children.insert(pid);
        return pid;
    }
    int finish(pid_t pid) {
        children.erase(pid);
        return exit_code(pid);
    }
    std::string log() const { return testing::read_logs(data); }
    bool started() const {
        return testing::wait_until([&] { return log().find("Tarvelin 启动完成") != std::string::npos; });
    }
};

// A database in `folder` with an enabled task `id` that runs /bin/true every second.
void store_every_second_task(const fs::path& folder, const std::string& id) {
    auto store = open_store(folder);
    ASSERT_TRUE(store) << store.error();
    Task task;
    task.id = task.name = id;
    task.enabled = true;
    task.trigger = Trigger{Trigger::Interval{1}};
    task.action = Action{Action::Program{"/bin/true", "", "", 0, true}};
    ASSERT_TRUE(save_task(**store, task, "task"));
}

TEST(Instance, ALogonStartWhileTheProgramRunsLeavesItsWindowHidden) {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
    Desktop desktop;
    if (desktop.x.display().empty()) GTEST_SKIP() << "no X server could be started";
    XView view(desktop.x.display());
    ASSERT_TRUE(view.ok());
    view.own_tray_selection();

    const pid_t program = desktop.run({"--minimized"});
    ASSERT_TRUE(desktop.started()) << desktop.log() << testing::read_file(desktop.out);
    EXPECT_FALSE(view.shows_window_of(program)) << "a tray is there: the hidden start stays hidden";

    // The logon entry and the self-watchdog start again: both end at once, quietly.
    for (const char* argument : {"--minimized", "--selfcheck"}) {
        EXPECT_EQ(desktop.finish(desktop.run({argument})), 0) << argument;
        // A show request would arrive within moments; none may come.
        EXPECT_FALSE(testing::wait_until([&] { return view.shows_window_of(program); }, 3s)) << argument;
    }
    EXPECT_EQ(instances(), std::set<pid_t>{program});

    // A person's start brings the running window forward.
    EXPECT_EQ(desktop.finish(desktop.run({})), 0);
    EXPECT_TRUE(testing::wait_until([&] { return view.shows_window_of(program); }, 30s));
    EXPECT_EQ(instances(), std::set<pid_t>{program});
}

// The UNIX sockets the process listens on, by path ("@name" for the abstract namespace).
std::vector<std::string> listening_sockets(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const auto target = fs::read_symlink(fd.path(), link_ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> paths;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, path;
        fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
        if (flags == "00010000" && inodes.count(inode) && !path.empty()) paths.push_back(path);
    }
    return paths;
}

constexpr uid_t kNobody = 65534;

// Runs `body` as uid 65534 in a child process, which ends when `stop` becomes readable; what
// `body` answers is sent through `ready` first.
pid_t as_nobody(const std::function<int()>& body, int ready, int stop) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    const int answer = body();
    (void)!::write(ready, &answer, sizeof answer);
    char c;
    (void)!::read(stop, &c, 1);
    ::_exit(0);
}

sockaddr_un unix_address(const std::string& path, socklen_t& size) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path.front() == '@') address.sun_path[0] = '\0';  // the abstract namespace
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return address;
}

// Binds the name that every instance of every user once shared; 0 when it could.
int squat_old_name() {
    socklen_t size;
    const auto address = unix_address("@Global\\TarvelinSingleInstance", size);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 && ::listen(fd, 8) == 0 ? 0 : 1;
}

// Opens and keeps as many connections as it can (3,000 at most) to each socket; how many.
int flood(const std::vector<std::string>& sockets) {
    int held = 0;
    for (const auto& path : sockets) {
        socklen_t size;
        const auto address = unix_address(path, size);
        for (int i = 0; i < 3000; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
                if (fd >= 0) ::close(fd);
                break;
            }
            ++held;
        }
    }
    return held;
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { (void)!::pipe(fds); }
    ~Pipe() {
        for (int fd : fds) ::close(fd);
    }
    int read_int() const {
        int value = -1;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1 || ::read(fds[0], &value, sizeof value) != sizeof value) return -1;
        return value;
    }
};

TEST(Instance, AnotherUserCanNeitherTakeNorFloodTheInstance) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user (uid 65534)";
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
    Desktop desktop;
    if (desktop.x.display().empty()) GTEST_SKIP() << "no X server could be started";
    fs::permissions(desktop.root, fs::perms::all);  // another user may pass, not into the program's folders
    ASSERT_NO_FATAL_FAILURE(store_every_second_task(desktop.data, "tick"));
    Pipe ready, stop;

    // The other user holds the old shared name before the program starts ...
    const pid_t squatter = as_nobody(squat_old_name, ready.fds[1], stop.fds[0]);
    desktop.children.insert(squatter);
    ASSERT_EQ(ready.read_int(), 0) << "the old name could not be bound";
    const pid_t program = desktop.run({});
    ASSERT_TRUE(desktop.started()) << desktop.log() << testing::read_file(desktop.out);

    // ... and floods every socket the program listens on.
    const auto sockets = listening_sockets(program);
    const pid_t flooder = as_nobody([&] { return flood(sockets); }, ready.fds[1], stop.fds[0]);
    desktop.children.insert(flooder);
    EXPECT_EQ(ready.read_int(), 0) << "another user reached a socket of the program";

    const auto runs = [&] {
        auto store = open_store(desktop.data);
        if (!store) return std::vector<LogRow>{};
        auto rows = query_logs(**store, std::string("tick"), 1000, 0);
        return rows ? *rows : std::vector<LogRow>{};
    };
    const std::size_t before = runs().size();
    EXPECT_TRUE(testing::wait_until([&] { return runs().size() >= before + 3; }, 30s)) << "the 1-s task stopped";
    for (const auto& row : runs()) EXPECT_EQ(row.result, "success") << row.detail;

    // Later starts of this user still find the running instance.
    EXPECT_EQ(desktop.finish(desktop.run({"--selfcheck"})), 0);
    EXPECT_EQ(desktop.finish(desktop.run({"--minimized"})), 0);
    EXPECT_EQ(instances(), std::set<pid_t>{program});

    (void)!::write(stop.fds[1], "xx", 2);
    EXPECT_EQ(desktop.finish(flooder), 0);
    EXPECT_EQ(desktop.finish(squatter), 0);
}

// The names in a folder and below it.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) names.insert(entry.path().string());
    return names;
}

// A data folder moved to another disk and linked back by its user is used through the link. The
// same link in a folder that others may write ends the start with the reason, before anything in
// the folder is read.
TEST(Instance, ADataFolderThatIsALinkIsUsedOnlyWhereNoOneElseCouldTurnIt) {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
    Desktop desktop;
    if (desktop.x.display().empty()) GTEST_SKIP() << "no X server could be started";
    const fs::path moved = desktop.root / "disk" / "tarvelin";
    fs::create_directories(moved);
    fs::permissions(moved, fs::perms::owner_all);
    fs::create_directory_symlink(moved, desktop.data);

    const pid_t program = desktop.run({"--minimized"});
    ASSERT_TRUE(desktop.started()) << desktop.log() << testing::read_file(desktop.out);
    EXPECT_TRUE(fs::is_regular_file(moved / "tarvelin.db"));
    EXPECT_TRUE(fs::is_symlink(desktop.data));
    testing::stop_process(program);
    desktop.children.erase(program);

    const fs::path share = desktop.data.parent_path();
    fs::permissions(share, fs::perms::all);
    const auto before = names_in(moved);
    fs::remove(desktop.out);
    EXPECT_EQ(desktop.finish(desktop.run({})), 1);
    EXPECT_EQ(testing::read_file(desktop.out), "Tarvelin will not start: the data folder " + desktop.data.string() +
                                                   " is a link in " + share.string() +
                                                   ", which may be written by other users (mode 0777)\n");
    EXPECT_EQ(names_in(moved), before);
}

// /etc/passwd as it is, but for the running user's entry, whose home folder is left empty.
void write_passwd_without_home(const fs::path& file) {
    std::ifstream in("/etc/passwd");
    std::ofstream out(file);
    const std::string uid = ":" + std::to_string(::geteuid()) + ":";
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
        if (fields.size() == 7 && ":" + fields[2] + ":" == uid) fields[5].clear();
        for (std::size_t i = 0; i < fields.size(); ++i) out << (i ? ":" : "") << fields[i];
        out << '\n';
    }
}

// In the started program, before it is loaded: a mount namespace of its own in which `passwd`
// stands for /etc/passwd, so the account's home is not the machine's.
std::function<void()> with_passwd(const fs::path& passwd) {
    return [passwd] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(126);
    };
}

// Without a home (none in the environment, none in the account) the data folder is a folder of
// the user's own name in the temporary folder. One that could have been planted (as root: another
// user's, with their lock and their 1-s task in it) ends the start at once with the reason, and
// nothing in it is read or written.
TEST(Instance, ADataFolderThatCouldHaveBeenPlantedEndsTheStart) {
    const bool root = ::geteuid() == 0;
    testing::TempDir accounts;
    write_passwd_without_home(accounts / "passwd");
    {
        const pid_t probe = testing::start_process({"/bin/true"}, {}, accounts / "probe.out",
                                                   with_passwd(accounts / "passwd"));
        if (exit_code(probe, 30s) != 0) GTEST_SKIP() << "no mount namespace of its own to hide the account's home";
    }
    struct Case {
        const char* what;
        std::function<void(const fs::path& data)> make;
        std::string reason;  // after the path
        bool of_lock;
    } cases[] = {
        {"open to all", [](auto& d) { fs::permissions(d, fs::perms::all); },
         root ? " belongs to another user (uid 65534)" : " may be written by other users (mode 0777)", false},
        {"lock a folder", [](auto& d) { fs::create_directory(d / "instance.lock"); }, " is a link or no regular file",
         true},
        {"lock a link", [](auto& d) { fs::create_symlink(d / "tarvelin.db", d / "instance.lock"); },
         " is a link or no regular file", true},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const fs::path temp = dir / "tmp";
        const fs::path data = temp / ("tarvelin-" + std::to_string(::geteuid()));
        for (const fs::path& folder : {temp / "tarvelin", data})  // the old shared name is planted too
            ASSERT_NO_FATAL_FAILURE(store_every_second_task(folder, "planted"));
        fs::permissions(data, fs::perms::owner_all);
        c.make(data);
        if (root && !c.of_lock) {
            std::ofstream(data / "instance.lock") << "";
            for (const auto& name : names_in(data)) ASSERT_EQ(::lchown(name.c_str(), kNobody, kNobody), 0) << name;
            ASSERT_EQ(::lchown(data.c_str(), kNobody, kNobody), 0);
        }
        const auto before = names_in(data);

        const fs::path out = dir / "program.out";
        const pid_t program = start({}, {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TMPDIR=" + temp.string()}, out,
                                    with_passwd(accounts / "passwd"));
        EXPECT_EQ(exit_code(program, 30s), 1) << c.what << ": " << testing::read_file(out);
        const fs::path named = c.of_lock ? data / "instance.lock" : data;
        EXPECT_EQ(testing::read_file(out), std::string("Tarvelin will not start: ") +
                                               (c.of_lock ? "the lock file " : "the data folder ") + named.string() +
                                               c.reason + "\n")
            << c.what;
        EXPECT_EQ(names_in(data), before) << c.what << ": nothing is made in the folder";
        EXPECT_FALSE(fs::exists(temp / "tarvelin" / "logs")) << c.what << ": the old shared folder is not used";
    }
}

}  // namespace
}  // namespace tarvelin
