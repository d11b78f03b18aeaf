#include "platform/scheduled_tasks.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>

#include "platform/child_process.hpp"
#include "platform/user_folders.hpp"
#include "util/desktop_entry.hpp"
#include "util/lowercase.hpp"
#include "util/os_error.hpp"
#include "util/split_args.hpp"
#include "util/utf8.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotFound = "ERROR: The system cannot find the file specified.\n";

ToolAnswer refused(std::string err) { return {1, {}, std::move(err)}; }

ToolAnswer invalid_argument(std::string_view arg) {
    return refused("ERROR: Invalid argument/option - '" + std::string(arg) + "'.\nType \"SCHTASKS /?\" for usage.\n");
}

// The switches after the operation: values by lower-cased switch, "/f" with an empty value.
struct Switches {
    std::map<std::string, std::string> values;
    std::optional<std::string> bad;  // the first argument that is no known switch

    const std::string* find(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
};

Switches read_switches(const std::vector<std::string>& args) {
    Switches out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string name = to_lower_unicode(args[i]);
        if (name == "/f") {
            out.values[name];
        } else if ((name == "/tn" || name == "/tr" || name == "/sc" || name == "/mo") && i + 1 < args.size()) {
            out.values[name] = args[++i];
        } else {
            out.bad = args[i];
            break;
        }
    }
    return out;
}

// A value in double quotes that systemd reads back unchanged: no specifier, escape or line break
// can change it. ExecStart's arguments also expand "$NAME", so there a dollar sign is doubled.
std::string unit_quoted(std::string_view word, bool expands_variables) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '%' || (c == '$' && expands_variables)) {
            out += c;
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// The action line as the tool reads it (quotes group, no escapes), as systemd's command line.
// systemd expands variables in the arguments only, never in the program's path.
std::string exec_line(std::string_view action) {
    std::string line;
    for (const auto& word : split_args(action)) {
        const bool argument = !line.empty();
        if (argument) line.push_back(' ');
        line += unit_quoted(word, argument);
    }
    return line;
}

// Unit files hold one line per setting; a line break (LF or CR) in a description would end it
// early, so every control character becomes a blank.
std::string one_line(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    return text;
}

// A "MINUTE" task is a service started by a timer; an "ONLOGON" task is an XDG autostart entry,
// which GNOME, KDE, XFCE, MATE and the others start with the session's display and bus (a unit
// wanted by graphical-session.target never starts where the desktop does not reach that target).
struct UnitFiles {
    // old_logon_link: where earlier versions made a logon task wanted; removed with the task.
    fs::path service, timer, timer_link, entry, old_logon_link;

    UnitFiles(const fs::path& config, const std::string& unit)
        : service(config / "systemd" / "user" / (unit + ".service")),
          timer(config / "systemd" / "user" / (unit + ".timer")),
          timer_link(config / "systemd" / "user" / "timers.target.wants" / (unit + ".timer")),
          entry(config / "autostart" / (unit + ".desktop")),
          old_logon_link(config / "systemd" / "user" / "graphical-session.target.wants" / (unit + ".service")) {}

    bool exist() const {
        std::error_code ec;
        return fs::exists(service, ec) || fs::exists(entry, ec);
    }
    void remove() const {
        std::error_code ec;
        for (const auto* file : {&entry, &old_logon_link, &timer_link, &timer, &service}) fs::remove(*file, ec);
    }
};

Status write_file(const fs::path& file, const std::string& content) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) return fail(os_error_text(std::error_code(errno ? errno : EIO, std::generic_category())));
    return {};
}

Status link_unit(const fs::path& link, const fs::path& unit) {
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    if (ec) return fail(os_error_text(ec));
    fs::remove(link, ec);
    fs::create_symlink(fs::path("..") / unit.filename(), link, ec);
    if (ec) return fail(os_error_text(ec));
    return {};
}

// The minute step of a "MINUTE" schedule, 1 to 59 (a calendar step must divide the hour's
// minutes evenly enough for systemd to read it); none for anything else.
std::optional<int> minute_step(const std::string* modifier) {
    if (!modifier) return 1;
    if (modifier->empty() || modifier->size() > 2) return std::nullopt;
    int value = 0;
    for (char c : *modifier) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 59) return std::nullopt;
    return value;
}

// The variables a program of the desktop needs, as the registering process has them: the user
// manager that starts the timer's service may never have been given them. A value that a unit
// file cannot hold as text is left out.
std::string environment_lines() {
    std::string lines;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                             "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"}) {
        const char* value = std::getenv(name);
        if (!value || !*value || find_utf8_fault(value)) continue;
        lines += "Environment=" + unit_quoted(std::string(name) + "=" + value, false) + "\n";
    }
    return lines;
}

Status write_logon_entry(const UnitFiles& files, const std::string& name, const std::string& action) {
    const auto words = split_args(action);
    for (const auto& word : words)
        if (!desktop_entry_can_carry(word)) return fail("The action cannot be written into a desktop entry.");
    return write_file(files.entry, "[Desktop Entry]\nType=Application\nName=" + one_line(name) +
                                       "\nExec=" + desktop_exec_value(words) +
                                       "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
}

// KillMode=process: stopping the unit ends the program it started, never what that program
// started in turn (its supervised programs outlive it).
Status write_timed_units(const UnitFiles& files, const std::string& name, const std::string& action, int step) {
    const std::string description = one_line(name);
    const std::string service = "# Scheduled task \"" + description + "\"; action: " + one_line(action) +
                                "\n[Unit]\nDescription=" + description +
                                "\n\n[Service]\nType=simple\nKillMode=process\n" + environment_lines() +
                                "ExecStart=" + exec_line(action) + "\n";
    if (auto written = write_file(files.service, service); !written) return written;
    const std::string timer = "[Unit]\nDescription=" + description + "\n\n[Timer]\nOnCalendar=*:0/" +
                              std::to_string(step) + "\n\n[Install]\nWantedBy=timers.target\n";
    if (auto written = write_file(files.timer, timer); !written) return written;
    return link_unit(files.timer_link, files.timer);
}

ToolAnswer created(const std::string& name) {
    return {0, "SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\n", {}};
}

ToolAnswer create(const TaskScheduler& scheduler, const Switches& sw) {
    const auto* name = sw.find("/tn");
    const auto* action = sw.find("/tr");
    const auto* schedule = sw.find("/sc");
    if (!name || !action || !schedule) return refused("ERROR: Invalid syntax. Mandatory option is missing.\n");
    const std::string unit = unit_name_of(*name);
    if (unit.empty()) return refused("ERROR: The task name \"" + *name + "\" is not valid.\n");
    const std::string kind = to_lower_unicode(*schedule);
    std::optional<int> step;
    if (kind == "minute") {
        step = minute_step(sw.find("/mo"));
        if (!step) return refused("ERROR: Invalid value for /MO option.\n");
    } else if (kind != "onlogon" || sw.find("/mo")) {
        return refused("ERROR: Invalid value for /SC option.\n");
    }
    const UnitFiles files(*scheduler.config_dir, unit);
    if (files.exist() && !sw.find("/f")) {
        return refused("ERROR: The task name \"" + *name + "\" already exists.\n");
    }
    files.remove();
    auto written = step ? write_timed_units(files, *name, *action, *step) : write_logon_entry(files, *name, *action);
    if (!written) {
        files.remove();
        return refused("ERROR: " + written.error() + "\n");
    }
    if (!step) return created(*name);
    scheduler.systemctl({"daemon-reload"});
    scheduler.systemctl({"start", files.timer.filename().string()});
    return created(*name);
}

ToolAnswer remove(const TaskScheduler& scheduler, const Switches& sw) {
    const auto* name = sw.find("/tn");
    if (!name) return refused("ERROR: Invalid syntax. Mandatory option is missing.\n");
    const UnitFiles files(*scheduler.config_dir, unit_name_of(*name));
    if (!files.exist()) return refused(std::string(kNotFound));
    std::error_code ec;
    const bool had_units = fs::exists(files.service, ec);
    const bool had_timer = fs::exists(files.timer, ec);
    files.remove();
    if (had_timer) scheduler.systemctl({"stop", files.timer.filename().string()});
    if (had_units) scheduler.systemctl({"daemon-reload"});
    return {0, "SUCCESS: The scheduled task \"" + *name + "\" was successfully deleted.\n", {}};
}

ToolAnswer query(const TaskScheduler& scheduler, const Switches& sw) {
    const auto* name = sw.find("/tn");
    if (!name) return refused("ERROR: Invalid syntax. Mandatory option is missing.\n");
    const UnitFiles files(*scheduler.config_dir, unit_name_of(*name));
    if (!files.exist()) return refused(std::string(kNotFound));
    std::error_code ec;
    const auto& file = fs::exists(files.service, ec) ? files.service : files.entry;
    return {0, "TaskName: \\" + *name + "\nUnit: " + file.string() + "\n", {}};
}

void run_systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> full{"--user"};
    full.insert(full.end(), args.begin(), args.end());
    auto child = Child::start({"systemctl", std::move(full), std::nullopt, true});
    if (!child) return;
    [[maybe_unused]] auto code = child->wait([](std::string_view) {}, [](std::string_view) {}, {});
}

}  // namespace

TaskScheduler system_task_scheduler() { return {user_folders().config, run_systemctl}; }

SchtasksTool system_schtasks() {
    return [scheduler = system_task_scheduler()](const std::vector<std::string>& args) {
        return run_schtasks(scheduler, args);
    };
}

std::string unit_name_of(std::string_view task_name) {
    std::string unit;
    bool dash = false;
    for (char c : task_name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            dash = !unit.empty();
            continue;
        }
        if (dash) unit.push_back('-');
        dash = false;
        unit.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return unit;
}

Result<ToolAnswer> run_schtasks(const TaskScheduler& scheduler, const std::vector<std::string>& args) {
    if (!scheduler.config_dir) return fail(std::string(kNoUserFolder));
    if (args.empty()) return invalid_argument("");
    const auto sw = read_switches(args);
    if (sw.bad) return invalid_argument(*sw.bad);
    const std::string operation = to_lower_unicode(args.front());
    if (operation == "/create") return create(scheduler, sw);
    if (operation == "/delete") return remove(scheduler, sw);
    if (operation == "/query") return query(scheduler, sw);
    return invalid_argument(args.front());
}

}  // namespace tarvelin
