// Feeds arbitrary bytes to the stored-text task reader; whatever reads must write back to a
// text that reads to an equal task.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/task_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto task = tarvelin::task_from_json(text);
    if (!task) return 0;
    const auto again = tarvelin::task_from_json(tarvelin::task_serialize(*task));
    if (!again || !(*again == *task)) std::abort();
    return 0;
}
