/*
 * Records each service call under one mutex, in arrival order, and answers with success unless
 * fail_with has set a text. After that, notify, open and reveal fail with it, while emit never
 * fails.
 */
#include "support/recording_app.hpp"

namespace tarvelin::testing {

void RecordingApp::fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

std::vector<RecordingApp::Call> RecordingApp::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

Status RecordingApp::record(Call call, bool may_fail) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // The call is recorded before failing, so calls() also lists failed attempts.
    if (may_fail && failure_) return fail(*failure_);
    return {};
}

Status RecordingApp::emit(std::string_view event) { return record({"emit", std::string(event), ""}, false); }
Status RecordingApp::notify(const std::string& title, const std::string& body) {
    return record({"notify", title, body}, true);
}
Status RecordingApp::open(const std::string& target) { return record({"open", target, ""}, true); }
Status RecordingApp::reveal(const std::filesystem::path& item) { return record({"reveal", item.string(), ""}, true); }

}  // namespace tarvelin::testing
