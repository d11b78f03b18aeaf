// The process entry: portable mode, the self-check start, the context thread, the shell and its
// event loop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/command_line.hpp"
#include "app/data_dir.hpp"
#include "app/page_commands.hpp"
#include "app/program_end.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "logging/logging.hpp"
#include "platform/idle_memory.hpp"
#include "platform/single_instance.hpp"
#include "shell/app_context.hpp"
#include "shell/gtk/display_lost.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace tarvelin {
namespace {

// Says why on stderr and ends with status 1. What stops a start is the machine's state (a full
// disk, a damaged database, a display that is gone), not a fault to dump a core for.
[[noreturn]] void end_with(const std::string& message) {
    std::fputs((message + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

void point_webview_profile_into_portable_folder() {
    const auto& base = portable_base_dir();
    if (!base) return;
    const auto folder = portable_webview_dir(*base);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return;
    if (::setenv("WEBVIEW2_USER_DATA_FOLDER", folder.c_str(), 1) != 0)
        end_with("cannot set WEBVIEW2_USER_DATA_FOLDER");
}

// Without a display there is neither window nor tray. A start by the logon entry or by the
// self-watchdog (whose display may be that of a session that has ended) ends quietly, with one
// line in the log; a person's start says why on stderr and fails.
[[noreturn]] void end_without_display(const std::vector<std::string>& arguments, const std::filesystem::path& folder) {
    const char* display = std::getenv("DISPLAY");
    const bool named = display && *display;
    if (has_argument(arguments, kArgSelfcheck) || has_argument(arguments, kArgMinimized)) {
        if (auto log = init_logging(folder)) {
            log_warn("tarvelin_lib", "无法连接显示 " + std::string(named ? display : "（未设置 DISPLAY）") + "，本次启动结束");
            log->flush();
        }
        std::_Exit(0);
    }
    end_with("error while running Tarvelin: cannot open the display " +
             std::string(named ? display : "(DISPLAY is not set)"));
}

// The program cannot go on without its display; at logon or from the self-watchdog nobody sees
// stderr, so the log says it too.
[[noreturn]] void end_for_lost_display(const GtkShell& shell, const std::string& display) {
    log_warn("tarvelin_lib", "与显示 " + display + " 的连接已断开，程序结束");
    end_program(shell.state());
    end_with("Tarvelin ends: the connection to the display " + display + " is lost");
}

// A session that ends by signalling its processes (a log-off, a stop of the user's manager) ends
// the program as the tray's quit does, so what only the process holds gets its last try.
void end_on_signals(GtkShell& shell) {
    for (const int signal : {SIGTERM, SIGHUP}) {
        g_unix_signal_add(signal, [](gpointer data) -> gboolean {
            log_info("tarvelin_lib", "收到结束信号，程序结束");
            static_cast<GtkShell*>(data)->exit(0);
            return G_SOURCE_REMOVE;
        }, &shell);
    }
}

// With GL kept from GDK, the web view says once that it draws without hardware acceleration,
// which it never uses here anyway; every other warning passes as before.
void quiet_gl_notice() {
    g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, [](const gchar* domain, GLogLevelFlags level, const gchar* message,
                                                       gpointer) {
        if (std::string_view(message).starts_with("Disabled hardware acceleration because GTK failed to initialize GL"))
            return;
        g_log_default_handler(domain, level, message, nullptr);
    }, nullptr);
}

// The context's constant tables are built on a thread with an 8 MiB stack.
AppContext build_context_on_own_thread() {
    struct Job {
        AppContext context;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            static_cast<Job*>(data)->context = build_app_context(embedded_assets());
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) end_with("cannot start the context thread");
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

int app_entry(std::vector<std::string> arguments) {
    const auto folder = data_dir();
    // Claimed before anything else touches it: a folder that another user owns or could have
    // filled is never read, and the start ends with the reason.
    const auto claimed = claim_instance(folder, instance_socket_path(folder), ::geteuid());
    if (!claimed) end_with(std::string(kWillNotStart) + claimed.error());
    const InstanceClaim instance = *claimed;
    point_webview_profile_into_portable_folder();
    // A second instance would run every task twice. The running one shows its window when a
    // person started the program; a start by the logon entry or the self-watchdog ends quietly.
    if (instance.held_elsewhere) {
        if (!has_argument(arguments, kArgSelfcheck) && !has_argument(arguments, kArgMinimized))
            (void)request_show(instance);
        std::_Exit(0);
    }

    // Before the first thread: every thread is to share the one heap.
    keep_freed_memory();
    auto context = build_context_on_own_thread();
    // Everything the program shows is drawn in software (the web view's pages too); without this
    // GDK would load the system's whole GL stack (Mesa and LLVM, some 50 MiB) only to look at its
    // visuals, also in a start that stays in the tray. GDK reads it once; the programs that tasks
    // start get the environment the program was given.
    const bool gl_chosen = std::getenv("GDK_GL") != nullptr;
    if (!gl_chosen) ::setenv("GDK_GL", "disable", 1);
    const bool displayed = gtk_init_check(nullptr, nullptr);
    if (!gl_chosen) ::unsetenv("GDK_GL");
    if (!displayed) end_without_display(arguments, folder);
    if (!gl_chosen) quiet_gl_notice();
    GtkShell::Hooks hooks{
        [](GtkShell& app, std::string name, nlohmann::json args, Reply reply) {
            return run_page_command(app, std::move(name), std::move(args), std::move(reply));
        },
        [](GtkShell& app, WindowEvent event) { return on_window_event(app, event); },
        [](GtkShell& app, std::string_view id) { on_menu_event(app, id); },
        [](GtkShell& app) { show_main_window(app); },
        [](GtkShell& app, TrayEvent event) { on_tray_click(app, event); },
        [](GtkShell& app) { on_tray_lost(app); },
    };
    MachineServices machine{system_schtasks(), system_power_calls()};
    auto* shell =
        new GtkShell(std::move(context), std::move(arguments), folder, std::move(machine), std::move(hooks));
    if (auto window = shell->create_main_window(); !window)
        end_with("error while running Tarvelin: " + window.error());
    shell->watch_show_requests(instance.listener);
    when_display_lost([shell](const std::string& display) { end_for_lost_display(*shell, display); });
    end_on_signals(*shell);
    const int code = shell->run([](GtkShell& app) {
        if (auto setup = setup_app(app); !setup) end_with(std::string(kWillNotStart) + setup.error());
    });
    end_program(shell->state());
    return code;
}

}  // namespace
}  // namespace tarvelin

int main(int argc, char** argv) {
    // Nothing is torn down at exit: the loops, the store and the log writer end with the process.
    std::_Exit(tarvelin::app_entry(std::vector<std::string>(argv, argv + argc)));
}
