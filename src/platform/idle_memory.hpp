#pragma once
// Giving memory back while the program sits idle in the background.
namespace tarvelin {

// Returns the heap's free memory to the system and asks the kernel to drop the resident pages of
// the program's code (executable file mappings) that no other process maps; the kernel reads
// them back when they are next used. A kernel without the request simply keeps them.
void give_back_idle_memory();

}  // namespace tarvelin
