#pragma once
// How the program's heap holds memory: what it frees is kept for reuse while it works, and given
// back while it sits idle in the background or once a heavy run is over.
namespace tarvelin {

// Called before the program starts its threads. Blocks up to 256 MiB come from the one heap all
// threads share, which keeps up to 256 MiB of what is freed: a long reply (the task list of tens
// of thousands of tasks is megabytes, written and dropped on every call) then reuses memory that
// is already the process's instead of mapping fresh pages and faulting them in each time. One
// heap for all threads, as a thread's own heap holds at most 64 MiB and hands back a part it has
// emptied at once, whatever it is told to keep.
void keep_freed_memory();

// Returns the heap's free memory to the system and asks the kernel to drop the resident pages of
// the program's code (executable file mappings) that no other process maps; the kernel reads
// them back when they are next used. A kernel without the request simply keeps them.
void give_back_idle_memory();

// Marks a run that takes much memory while it works (a backup, a restore; tens of MB of buffers
// that the heap keeps once they are freed) for as long as the mark lives. Once no run has been
// marked for 10 s, the heap's free memory goes back to the system, whether the window is shown
// or not: a burst of runs gives it back once, after the last. Usable from any thread; the first
// mark starts the one thread that waits for the moment.
class HeavyRun {
public:
    HeavyRun();
    ~HeavyRun();
    HeavyRun(const HeavyRun&) = delete;
    HeavyRun& operator=(const HeavyRun&) = delete;
};

}  // namespace tarvelin
