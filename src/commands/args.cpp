/*
 * Reads named arguments from a command's JSON payload. find locates the key, take and
 * take_optional run one JsonDe reader on the found value, and missing and invalid build every
 * error with the command's name. The optional readers treat absent and null alike and otherwise
 * hand over to take, so both kinds share one error path.
 */
#include "commands/args.hpp"

#include "model/json_value_reader.hpp"

namespace tarvelin {

Result<std::shared_ptr<AppState>> Args::app_state(const CommandEnv& env) const {
    // The state comes from the environment and never from the payload, so a missing registration
    // fails whatever the arguments are.
    if (!env.state)
        return fail("state not managed for field `ctx` on command `" + command_ +
                    "`. You must call `.manage()` before using this command");
    return env.state;
}

Result<const nlohmann::json*> Args::find(std::string_view key) const {
    if (!object_.is_object())
        return invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload");
    const auto it = object_.find(key);
    // A null pointer, not an error, signals an absent key; each caller decides whether that means
    // missing or none.
    return it == object_.end() ? nullptr : &*it;
}

Error Args::missing(std::string_view key) const {
    return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

Error Args::invalid(std::string_view key, std::string_view reason) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason));
}

Result<std::string> Args::text(std::string_view key) const {
    return take<std::string>(key, &json::JsonDe::read_string);
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    return take_optional<std::string>(key, &json::JsonDe::read_string);
}

Result<std::string> Args::path(std::string_view key) const {
    auto value = text(key);
    // The check runs only after a successful read, so a type error from text passes through
    // unchanged.
    if (value && value->find('\0') != std::string::npos) return invalid(key, "a path cannot contain a NUL character");
    return value;
}

Result<bool> Args::boolean(std::string_view key) const { return take<bool>(key, &json::JsonDe::read_bool); }

Result<std::uint32_t> Args::u32(std::string_view key) const {
    return take<std::uint32_t>(key, &json::JsonDe::read_u32);
}

Result<std::optional<std::uint32_t>> Args::optional_u32(std::string_view key) const {
    return take_optional<std::uint32_t>(key, &json::JsonDe::read_u32);
}

Result<std::reference_wrapper<const nlohmann::json>> Args::value(std::string_view key) const {
    auto found = find(key);
    if (!found) return Error{found.error()};
    if (!*found) return missing(key);
    return std::cref(**found);
}

template <class T>
Result<T> Args::take(std::string_view key, bool (json::JsonDe::*read)(T&)) const {
    auto found = find(key);
    if (!found) return Error{found.error()};
    if (!*found) return missing(key);
    // The reader writes its reason into fault, which becomes the invalid-argument reason when it
    // returns false.
    std::string fault;
    json::JsonDe de(json::JsonCursor(**found), fault);
    T out{};
    if (!(de.*read)(out)) return invalid(key, fault);
    return out;
}

template <class T>
Result<std::optional<T>> Args::take_optional(std::string_view key, bool (json::JsonDe::*read)(T&)) const {
    auto found = find(key);
    if (!found) return Error{found.error()};
    // Absent and JSON null both give an empty optional before any reader runs; any other value
    // must parse, so a wrong type still fails.
    if (!*found || (*found)->is_null()) return std::optional<T>();
    auto given = take<T>(key, read);
    if (!given) return Error{given.error()};
    return std::optional<T>(std::move(*given));
}

}  // namespace tarvelin
