#pragma once
// Every wait of a test ends within a bound. Work that is still running then refers to the test's
// objects, so the test cannot go on: the program stops and names what did not end, in seconds
// rather than at the test runner's time-out.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace tarvelin::testing {

// Far beyond what any awaited step takes on a loaded machine under the sanitizers.
inline constexpr std::chrono::seconds kWaitLimit{10};

[[noreturn]] inline void stop_waiting(const std::string& what) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s.%s: %s did not end within %lld s; stopping the test program\n",
                 test ? test->test_suite_name() : "(no test)", test ? test->name() : "", what.c_str(),
                 static_cast<long long>(kWaitLimit.count()));
    std::fflush(stderr);
    std::abort();
}

// The future's value; stops the program when it is not ready within the limit.
template <class Future>
decltype(auto) get_within(Future&& future, const std::string& what) {
    if (future.wait_for(kWaitLimit) != std::future_status::ready) stop_waiting(what);
    return std::forward<Future>(future).get();
}

// Polls the condition until it holds or the limit has passed; answers whether it holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = kWaitLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tarvelin::testing
