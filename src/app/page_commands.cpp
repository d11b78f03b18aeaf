#include "app/page_commands.hpp"

#include "app/data_dir.hpp"
#include "commands/dispatch.hpp"
#include "platform/temp_folder.hpp"
#include "shell/app_manifest.hpp"

namespace tarvelin {

ActionEnv program_action_env(AppShell& shell) {
    return ActionEnv{shell.runtime().blocking(), shell.handle(), shell.machine().power, temp_folder()};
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
