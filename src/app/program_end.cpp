/*
 * Saves the kept run records, then flushes the log, so lines the save writes reach the file.
 */
#include "app/program_end.hpp"

#include "scheduler/scheduler_loop.hpp"

namespace tarvelin {

void end_program(const std::shared_ptr<AppState>& state) {
    if (!state) return;
    save_kept_records_at_end(*state->db);
    if (state->log) state->log->flush();
}

}  // namespace tarvelin
