#pragma once
// What a task does: the six action kinds and the backup's fields.
#include <cstdint>
#include <string>
#include <variant>

namespace tarvelin {

enum class PowerOp { Shutdown, Reboot, Logoff, Sleep };
enum class ScriptShell { Bat, Ps1 };
enum class BackupMode { Full, Incremental };

struct BackupSpec {
    std::string src;
    std::string dest;
    BackupMode mode = BackupMode::Full;
    std::uint32_t keep = 0;
    bool compress = true;
    std::string password;
    bool operator==(const BackupSpec&) const = default;
};

// Declared before `Action` so that `Action` (and `Task`) can be default-constructed: the
// member initializers of a nested class do not count until its enclosing class is complete,
// and a variant is default-constructible only through its first alternative.
struct ProgramAction {
    std::string path;
    std::string args;
    std::string workdir;
    std::uint32_t timeout_sec = 0;
    bool hide_window = true;
    bool operator==(const ProgramAction&) const = default;
};

struct Action {
    using Program = ProgramAction;
    struct Script {
        ScriptShell shell = ScriptShell::Bat;
        std::string content;
        std::uint32_t timeout_sec = 0;
        bool operator==(const Script&) const = default;
    };
    struct Power {
        PowerOp op = PowerOp::Shutdown;
        std::uint32_t delay_sec = 0;
        bool force = false;
        bool operator==(const Power&) const = default;
    };
    struct Notify {
        std::string title;
        std::string message;
        bool operator==(const Notify&) const = default;
    };
    struct Open {
        std::string target;
        bool operator==(const Open&) const = default;
    };

    std::variant<Program, Script, Power, Notify, Open, BackupSpec> kind;
    bool operator==(const Action&) const = default;
};

}  // namespace tarvelin
