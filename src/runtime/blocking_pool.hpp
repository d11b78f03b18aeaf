#pragma once
// The pool that carries blocking work (file-system calls, child processes, the database, the
// network) so that it never holds a worker of the runtime. Threads start when work arrives and
// there is no idle one to take it, up to a limit; a thread that has found nothing to do for a
// while ends, so an idle program keeps none.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarvelin {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads,
                          std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10));
    // join()
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread: an idle one, a new one while below the limit, or the first
    // that comes free. After stop() or join() the job is dropped (destroyed unrun).
    template <class Job>
    void post(Job job) {
        enqueue(std::make_unique<Task<Job>>(std::move(job)));
    }

    // Drops the jobs that wait; running ones finish.
    void stop();
    // Lets every waiting and running job finish, then ends the threads and returns.
    void join();

    // Threads alive now.
    std::size_t threads() const;

private:
    struct Work {
        virtual ~Work() = default;
        virtual void run() = 0;
    };
    template <class Job>
    struct Task final : Work {
        explicit Task(Job j) : job(std::move(j)) {}
        void run() override { job(); }
        Job job;
    };
    using Threads = std::list<std::thread>;

    void enqueue(std::unique_ptr<Work> work);
    void serve(Threads::iterator self);
    void reap();

    const std::size_t max_threads_;
    const std::chrono::steady_clock::duration keep_alive_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable thread_ended_;
    std::deque<std::unique_ptr<Work>> queue_;
    Threads threads_;
    std::vector<Threads::iterator> ended_;  // threads that returned and wait to be joined
    std::size_t live_ = 0;
    std::size_t idle_ = 0;
    bool closing_ = false;  // no new work: stop() or join()
};

}  // namespace tarvelin
