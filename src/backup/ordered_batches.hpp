#pragma once
// Inputs handed to a pool of threads in batches, their outcomes taken back on the calling thread
// in the order the inputs were added: each with the place it belongs to, by a consumer that
// stops at the first failure.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "util/result.hpp"

namespace tarvelin {

// How many batches are sent and not yet taken in, at the most.
constexpr std::size_t batches_in_flight(unsigned workers) { return 2 * workers + 2; }

// When a batch being filled is sent: at `bytes` bytes or `inputs` inputs.
struct BatchLimits {
    std::uint64_t bytes;
    std::size_t inputs;
};

template <class Place, class Input, class Outcome>
class OrderedBatches {
public:
    // One batch's work: an outcome for each input, in the same order.
    using Work = std::function<std::vector<Outcome>(const std::vector<Input>&)>;
    // Takes one outcome in at the place it belongs to.
    using Consume = std::function<Status(const Place&, Outcome&)>;

    OrderedBatches(unsigned workers, BatchLimits limits, Work work, Consume consume)
        : limits_(limits),
          work_(std::move(work)),
          consume_(std::move(consume)),
          window_(batches_in_flight(workers)),
          pool_(workers) {}

    // Before the work and the queue go away: batches not started are dropped, those running are
    // waited for.
    ~OrderedBatches() {
        pool_.stop();
        pool_.join();
    }

    OrderedBatches(const OrderedBatches&) = delete;
    OrderedBatches& operator=(const OrderedBatches&) = delete;

    // Adds to the batch being filled, which is sent when it reaches a limit.
    Status add(Place place, Input input, std::uint64_t bytes) {
        bytes_ += bytes;
        places_.push_back(std::move(place));
        inputs_.push_back(std::move(input));
        if (bytes_ < limits_.bytes && places_.size() < limits_.inputs) return {};
        return send();
    }

    // Sends what has been added and takes in every outcome; the first failure ends it, and every
    // later call answers with that failure without taking in any further outcome.
    Status drain() {
        if (auto sent = send(); !sent) return sent;
        while (!queue_.empty()) {
            if (auto done = take_oldest(); !done) return done;
        }
        return {};
    }

private:
    struct Queued {
        std::vector<Place> places;
        std::future<std::vector<Outcome>> outcomes;
    };

    // Sends the batch being filled, after taking in the oldest batches while the window is full.
    // When taking in fails, the batch is kept and the batches after the failed one stay queued.
    Status send() {
        if (places_.empty()) return {};
        while (queue_.size() >= window_) {
            if (auto done = take_oldest(); !done) return done;
        }
        std::packaged_task<std::vector<Outcome>()> task(
            [inputs = std::move(inputs_), &work = work_] { return work(inputs); });
        queue_.push_back({std::move(places_), task.get_future()});
        asio::post(pool_, std::move(task));
        places_ = {};
        inputs_ = {};
        bytes_ = 0;
        return {};
    }

    Status take_oldest() {
        if (failed_) return fail(*failed_);
        Queued queued = std::move(queue_.front());
        queue_.pop_front();
        auto outcomes = queued.outcomes.get();
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (auto done = consume_(queued.places[i], outcomes[i]); !done) {
                failed_ = done.error();
                return done;
            }
        }
        return {};
    }

    BatchLimits limits_;
    Work work_;
    Consume consume_;
    std::size_t window_;
    std::vector<Place> places_;
    std::vector<Input> inputs_;
    std::uint64_t bytes_ = 0;
    std::deque<Queued> queue_;
    std::optional<std::string> failed_;  // the first outcome that could not be taken in
    asio::thread_pool pool_;
};

}  // namespace tarvelin
