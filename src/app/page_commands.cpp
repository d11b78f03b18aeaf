/*
 * Gathers, for each page command, what its handler reaches from the shell (state, runtime,
 * executor services, whether the program runs portable, its version and the task tool) and hands
 * name, arguments and reply on to the command table.
 */
#include "app/page_commands.hpp"

#include <unistd.h>

#include "actions/program.hpp"
#include "app/data_dir.hpp"
#include "commands/dispatch.hpp"
#include "platform/temp_folder.hpp"
#include "shell/app_manifest.hpp"

namespace tarvelin {

ActionEnv program_action_env(AppShell& shell) {
    // The effective user picks the script folder.
    const uid_t user = ::geteuid();
    return ActionEnv{shell.runtime().blocking(), shell.handle(), shell.machine().power,
                     script_folder_for(private_runtime_folder(user), temp_folder(), user)};
}

bool run_page_command(AppShell& shell, std::string name, nlohmann::json args, Reply reply) {
    const CommandEnv env{
        shell.state(),
        program_action_env(shell),
        shell.runtime(),
        portable_base_dir().has_value(),
        std::string(manifest::kVersion),
        shell.machine().schtasks,
    };
    return invoke_handler(env, std::move(name), std::move(args), std::move(reply));
}

}  // namespace tarvelin
