#pragma once
// Runs one coroutine on the runtime, on a strand of its own, and waits for its result.
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "runtime/runtime.hpp"

namespace tarvelin::testing {

template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(runtime.io()), std::move(task), asio::use_future).get();
}

}  // namespace tarvelin::testing
