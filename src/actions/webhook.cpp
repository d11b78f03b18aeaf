#include "actions/webhook.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/action_outcome.hpp"
#include "actions/text_tail.hpp"
#include "actions/webhook_secrets.hpp"
#include "clock/format_ts.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tarvelin {
namespace {

constexpr std::size_t kBodyChars = 200;
// The answer is read whole but only its head is kept: 200 characters need at most 800 bytes,
// and a robot's refusal, a small JSON object, fits well inside.
constexpr std::size_t kKeptBodyBytes = 64 * 1024;

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Answer {
    long status = 0;
    std::string body;  // its head, up to kKeptBodyBytes
    bool whole = true;
};

std::size_t keep_head(char* data, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<Answer*>(user);
    const std::size_t bytes = size * count;
    const std::size_t room = kKeptBodyBytes - answer.body.size();
    answer.body.append(data, std::min(room, bytes));
    if (bytes > room) answer.whole = false;
    return bytes;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The value as it stands between the quotes of a JSON string.
std::string json_string_inside(std::string_view value) {
    std::string quoted = compact(std::string(value));
    return quoted.substr(1, quoted.size() - 2);
}

// Each placeholder in turn, every occurrence; a placeholder that arrives inside an inserted value
// is filled by a later step. A template that is JSON once its placeholders are left empty gets
// its values escaped for a JSON string, so that quotes and line breaks keep the body JSON.
std::string fill_template(const std::string& text, std::string_view title, std::string_view content,
                          std::string_view time) {
    const std::pair<std::string_view, std::string_view> fills[] = {
        {"{title}", title}, {"{content}", content}, {"{product}", "Tarvelin"}, {"{time}", time}};
    std::string emptied = text;
    for (const auto& [placeholder, value] : fills) emptied = replace_all(std::move(emptied), placeholder, "");
    const bool json = nlohmann::json::accept(emptied);
    std::string body = text;
    for (const auto& [placeholder, value] : fills) {
        body = replace_all(std::move(body), placeholder, json ? json_string_inside(value) : std::string(value));
    }
    return body;
}

struct Body {
    std::string text;
    bool json = true;  // false: the user's template
};

Body alert_body(const Clock& clock, const AlertSettings& alert, std::string_view title, std::string_view content) {
    if (alert.channel != AlertChannel::Custom) {
        nlohmann::json message = {{"msgtype", "text"},
                                  {"text", {{"content", std::string(title) + " " + std::string(content)}}}};
        return {compact(message), true};
    }
    if (trim_unicode_ws(alert.bodyTemplate).empty()) {
        nlohmann::json message = {{"content", content}, {"product", "Tarvelin"}, {"time", format_ts(unix_now(clock))}, {"title", title}};
        return {compact(message), true};
    }
    return {fill_template(alert.bodyTemplate, title, content, format_ts(unix_now(clock))), false};
}

// The address as a URL parser reads it: blanks and control characters at both ends do not count.
std::string_view strip_c0(std::string_view url) {
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    return url;
}

// WeCom and DingTalk answer 200 with {"errcode": n, ...}; a non-zero n is a refusal.
bool robot_refused(const Answer& answer) {
    if (!answer.whole) return false;
    const auto value = nlohmann::json::parse(answer.body, nullptr, false);
    if (!value.is_object()) return false;
    const auto code = value.find("errcode");
    return code != value.end() && code->is_number() && *code != 0;
}

// Only library-made descriptions go out: libcurl's own error buffer can name the host.
std::string request_error(CURLcode code, CURL* curl) {
    std::string text = curl_easy_strerror(code);
    long os_errno = 0;
    if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
        text += " (" + std::generic_category().message(static_cast<int>(os_errno)) + ")";
    }
    return text;
}

}  // namespace

AlertResult send_alert_now(const Clock& clock, const AlertSettings& alert, std::string_view title,
                           std::string_view content, std::chrono::milliseconds limit) {
    if (trim_unicode_ws(alert.url).empty()) return {"告警 URL 未配置", false};

    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    std::unique_ptr<CURLU, CurlFree> address(curl_url());
    if (!curl || !address) return {"HTTP 客户端创建失败：" + std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)), false};

    const auto url = strip_c0(alert.url);
    const std::string url_text(url);
    if (auto bad = curl_url_set(address.get(), CURLUPART_URL, url_text.c_str(), 0); bad != CURLUE_OK) {
        return {"告警发送失败：" + std::string(curl_url_strerror(bad)), false};
    }

    const auto body = alert_body(clock, alert, title, content);
    std::unique_ptr<curl_slist, CurlFree> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    Answer answer;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_CURLU, address.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count() / 3));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.text.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.text.data());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_head);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);

    const CURLcode sent = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    if (sent != CURLE_OK) {
        // With the answer's head in, a failure while reading the body leaves the status to decide.
        if (answer.status == 0) return {"告警发送失败：" + request_error(sent, c), false};
        answer.body.clear();
    }

    const auto shown = first_chars(hide_address_secrets(replace_invalid_utf8(answer.body), url), kBodyChars);
    const auto status = std::to_string(answer.status);
    const bool delivered = answer.status >= 200 && answer.status <= 299 &&
                           !(alert.channel != AlertChannel::Custom && robot_refused(answer));
    if (!delivered) return {"告警响应 " + status + "：" + shown, false};
    if (!body.json) return {"告警送达（" + status + "）", true};
    return {"告警送达（" + status + "）：" + shown, true};
}

asio::awaitable<AlertResult> send_alert(BlockingPool& blocking, ClockHandle clock, AlertSettings alert,
                                        std::string title, std::string content) {
    auto job = [clock = std::move(clock), alert = std::move(alert), title = std::move(title),
                content = std::move(content)] { return send_alert_now(*clock, alert, title, content); };
    auto result = co_await run_blocking(blocking, std::move(job));
    co_return result.value_or(AlertResult{"告警发送失败：" + std::string(kLostJobText), false});
}

asio::awaitable<Result<std::string>> alert_test(BlockingPool& blocking, ClockHandle clock, AlertSettings alert) {
    auto result = co_await send_alert(blocking, std::move(clock), std::move(alert), std::string(kTestAlertTitle),
                                      std::string(kTestAlertContent));
    if (!result.ok) co_return fail(std::move(result.text));
    co_return std::move(result.text);
}

}  // namespace tarvelin
