#pragma once
// The named arguments of one command call, taken one by one by their exact JSON names. Every
// failure is the page's argument error naming the argument and the command; a payload that is
// no JSON object fails the first argument taken.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_env.hpp"
#include "model/json_value_reader.hpp"
#include "util/result.hpp"

namespace tarvelin {

class Args {
public:
    Args(std::string command, nlohmann::json object) : command_(std::move(command)), object_(std::move(object)) {}

    const std::string& command() const { return command_; }

    // The registered application state, supplied by the shell and never read from the object.
    Result<std::shared_ptr<AppState>> app_state(const CommandEnv& env) const;

    // Required arguments: an absent key fails; optional ones: absent and null are none.
    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    // A required text that names a file or folder: a NUL in it, which the system would take for
    // the end of a shorter path, fails.
    Result<std::string> path(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    // Any JSON value, as the call holds it (never copied: a value may be large or deep).
    Result<std::reference_wrapper<const nlohmann::json>> value(std::string_view key) const;

    // A record read by one of the model's value readers, whose reason is passed on.
    template <class T>
    Result<T> record(std::string_view key, Result<T> (*read)(const nlohmann::json&)) const {
        auto found = find(key);
        if (!found) return Error{found.error()};
        if (!*found) return missing(key);
        auto result = read(**found);
        if (!result) return invalid(key, result.error());
        return result;
    }

private:
    template <class T>
    Result<T> take(std::string_view key, bool (json::JsonDe::*read)(T&)) const;
    template <class T>
    Result<std::optional<T>> take_optional(std::string_view key, bool (json::JsonDe::*read)(T&)) const;
    // The value under `key`, or none when absent; a payload that is no object fails every key.
    Result<const nlohmann::json*> find(std::string_view key) const;
    Error missing(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view reason) const;

    std::string command_;
    nlohmann::json object_;
};

}  // namespace tarvelin
