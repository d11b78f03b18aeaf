/*
 * Data records describing when a task runs. Each kind is a std::variant alternative, and the
 * alternative's position is the index that the JSON tag names map to, so reordering alternatives
 * changes which tag reads into which record.
 */
#pragma once
// When a task runs: the trigger record and the watched condition of a condition trigger.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tarvelin {

// Enumerator order matches the name tables in the JSON code, which convert through the integer
// value.
enum class ProcessState { Exists, Gone };
enum class FileEvent { Appear, Change };
enum class NetworkState { Up, Down };

// Declared before `ConditionSpec` so that it can be default-constructed (see `ProgramAction`).
struct DiskCondition {
    std::string drive;
    // Read as an 8-bit number, so 0 to 255.
    std::uint8_t above = 0;
    bool operator==(const DiskCondition&) const = default;
};

struct ConditionSpec {
    using Disk = DiskCondition;
    struct Process {
        std::string name;
        ProcessState state = ProcessState::Exists;
        bool operator==(const Process&) const = default;
    };
    struct File {
        std::string path;
        FileEvent state = FileEvent::Appear;
        bool operator==(const File&) const = default;
    };
    struct Network {
        std::string target;
        NetworkState state = NetworkState::Up;
        bool operator==(const Network&) const = default;
    };

    // Alternatives in their declared order: the index is the variant index of the JSON form.
    std::variant<Disk, Process, File, Network> kind;
    bool operator==(const ConditionSpec&) const = default;
};

struct Trigger {
    struct Once {
        // The reader accepts any string here.
        std::string at;
        bool operator==(const Once&) const = default;
    };
    struct Daily {
        std::string time;
        bool operator==(const Daily&) const = default;
    };
    struct Weekly {
        std::string time;
        // Each entry is read as an 8-bit number; the list keeps the order given.
        std::vector<std::uint8_t> weekdays;
        bool operator==(const Weekly&) const = default;
    };
    struct Monthly {
        std::string time;
        std::vector<std::uint8_t> days;
        bool operator==(const Monthly&) const = default;
    };
    struct Interval {
        std::uint32_t seconds = 0;
        bool operator==(const Interval&) const = default;
    };
    struct Boot {
        std::uint32_t delay_seconds = 0;
        bool operator==(const Boot&) const = default;
    };
    struct Login {
        std::uint32_t delay_seconds = 0;
        bool operator==(const Login&) const = default;
    };
    struct Condition {
        ConditionSpec condition;
        // All three entries are required when read.
        std::uint32_t duration_sec = 0;
        std::uint32_t cooldown_sec = 0;
        bool operator==(const Condition&) const = default;
    };

    // Order matches the tags once through condition, index 0 through 7.
    std::variant<Once, Daily, Weekly, Monthly, Interval, Boot, Login, Condition> kind;
    bool operator==(const Trigger&) const = default;
};

}  // namespace tarvelin
