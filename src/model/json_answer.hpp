#pragma once
// An answer in JSON: a value, or the compact text of one already written. A long answer (the task
// list) is written once as text rather than built as a tree and written again.
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace tarvelin {

class JsonAnswer {
public:
    JsonAnswer(nlohmann::ordered_json value) : content_(std::move(value)) {}

    // Text in the compact form ordered_json::dump() gives, passed on as it is.
    static JsonAnswer written(std::string text) {
        JsonAnswer answer(nullptr);
        answer.content_ = Written{std::move(text)};
        return answer;
    }

    // The compact text; a value is dumped as ordered_json::dump() does, faults included.
    std::string text() const& {
        if (const auto* written = std::get_if<Written>(&content_)) return written->text;
        return std::get<nlohmann::ordered_json>(content_).dump();
    }
    // The same, a written text handed over rather than copied (a long one is megabytes).
    std::string text() && {
        if (auto* written = std::get_if<Written>(&content_)) return std::move(written->text);
        return std::get<nlohmann::ordered_json>(content_).dump();
    }

private:
    struct Written {
        std::string text;
    };
    std::variant<nlohmann::ordered_json, Written> content_;
};

}  // namespace tarvelin
