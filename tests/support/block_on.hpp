#pragma once
// Runs one coroutine on the runtime, on a strand of its own, and waits for its result within the
// tests' bound.
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "support/bounded_wait.hpp"

namespace tarvelin::testing {

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// co_spawn needs a default-constructible result; the optional lifts that need from T.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
    auto result = asio::co_spawn(asio::make_strand(runtime.io()), as_optional(std::move(task)), asio::use_future);
    return *get_within(result, "the awaited task");
}

}  // namespace tarvelin::testing
