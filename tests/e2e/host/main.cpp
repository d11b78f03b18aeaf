// The page's test host: serves the embedded page on 127.0.0.1 with its policies and the bridge,
// answers the bridge's calls through the real admission check and command table on a data
// folder given by the browser test, and streams the core's events. Not shipped.
//
//   tarvelin_e2e_host DATA_FOLDER   prints "http://127.0.0.1:PORT/" once it listens; ends when
//                                   its standard input closes.
// Test-only routes: POST /test/dialogs sets the answers of the message box and the save dialog,
// GET /test/dialogs tells what the dialogs were asked; POST /test/logs adds run records;
// POST /test/tray {"item": "pause" | "resume"} chooses that item of the tray menu.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/tray.hpp"
#include "commands/dispatch.hpp"
#include "config/config_store.hpp"
#include "model/call_args.hpp"
#include "host_services.hpp"
#include "loopback_http.hpp"
#include "shell/asset_table.hpp"
#include "shell/bridge_script.hpp"
#include "shell/app_manifest.hpp"
#include "shell/page_calls.hpp"
#include "store/store.hpp"
#include "support/folder_schtasks.hpp"
#include "support/recording_power.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tarvelin;
using namespace tarvelin::e2e;

namespace {

// The page document with the bridge as its first script, placed before the document's own
// policy so that only the served policy, which admits it by digest, applies to it.
std::optional<std::string> page_document(const AssetTable& assets) {
    auto page = asset_get(assets, "/index.html");
    if (!page) return std::nullopt;
    const auto at = page->find("<meta http-equiv=\"Content-Security-Policy\"");
    if (at == std::string::npos) return std::nullopt;
    page->insert(at, "<script>" + std::string(bridge_script()) + "</script>");
    return page;
}

json parse_body(const HttpRequest& request) {
    auto body = json::parse(request.body, nullptr, false);
    return body.is_discarded() ? json() : body;
}

// Adds `count` run records, one second apart, the newest last.
Status add_logs(Store& db, const json& records) {
    const auto started = records.value("startedAt", std::int64_t{1'700'000'000});
    const auto seconds = records.value("seconds", std::int64_t{1});
    for (int i = 0; i < records.value("count", 1); ++i) {
        auto added = db_insert_log(db, records.value("taskId", ""), records.value("taskName", ""), started + i,
                                   records.value("result", "success"), records.value("detail", ""),
                                   records.value("retryCount", 0u), started + i + seconds);
        if (!added) return added;
    }
    return {};
}

// The logon entry goes into the data folder, for this executable.
AutostartEntry autostart_entry(const fs::path& folder) {
    return {folder / "autostart", fs::read_symlink("/proc/self/exe")};
}

struct Host {
    fs::path folder;
    AssetTable assets;
    std::string document;
    std::shared_ptr<AppState> state;
    Runtime runtime{2, 16};
    ScriptedDialogs dialogs;
    EventStreams streams;
    std::optional<CommandEnv> env;
    PageCalls calls;
    std::optional<HostShell> shell;

    Host(fs::path data, std::shared_ptr<AppState> app_state, std::string page)
        : folder(std::move(data)),
          assets(make_asset_table(embedded_assets(), {script_hash_source(bridge_script())})),
          document(std::move(page)),
          state(std::move(app_state)),
          calls(build_permission_table(), autostart_entry(folder),
                dialogs, [this](std::string name, json args, Reply reply) {
                    return invoke_handler(*env, std::move(name), std::move(args), std::move(reply));
                }) {
        const auto app = std::make_shared<HostAppHandle>(streams, calls.listeners());
        const MachineServices machine{testing::folder_schtasks(folder / "units"),
                                      std::make_shared<testing::RecordingPower>()};
        env.emplace(CommandEnv{state, ActionEnv{runtime.blocking(), app, machine.power, folder / "tmp"}, runtime,
                               false, std::string(manifest::kVersion), machine.schtasks});
        shell.emplace(state, app, runtime, autostart_entry(folder), folder, machine);
    }

    void serve_asset(int fd, std::string path) {
        if (path == "/") path = "/index.html";
        auto body = path == "/index.html" ? std::optional(document) : asset_get(assets, path);
        if (!body) return send_response(fd, 404, "not found", {{"Content-Type", "text/plain"}});
        send_response(fd, 200, *body,
                      {{"Content-Type", std::string(media_type_for(path))},
                       {"Content-Security-Policy", csp_header_for(assets, path)}});
    }

    // Read as the window reads a call, so a fault in the call's text is answered the same way.
    void call(int fd, const HttpRequest& request) {
        std::promise<std::string> answered;
        auto answer = [&answered](Result<JsonAnswer> result) { answered.set_value(reply_text(std::move(result))); };
        if (auto message = parse_call_args(request.body); !message)
            answer(Error{message.error()});
        else
            calls.call(CallOrigin{"main", true}, message->cmd, std::move(message->args), answer);
        send_response(fd, 200, answered.get_future().get(), {{"Content-Type", "application/json"}});
    }

    void handle(int fd, const HttpRequest& request) {
        const auto path = request.path();
        if (request.method == "POST" && path == "/ipc") return call(fd, request);
        if (request.method == "GET" && path == "/events") return streams.attach(fd);
        if (path == "/test/dialogs") {
            if (request.method == "POST") dialogs.set_answers(parse_body(request));
            return send_response(fd, 200, dialogs.record().dump(), {{"Content-Type", "application/json"}});
        }
        if (request.method == "POST" && path == "/test/tray") {
            const auto body = parse_body(request);
            on_menu_event(*shell, body.is_object() ? body.value("item", "") : "");
            return send_response(fd, 200, "", {});
        }
        if (request.method == "POST" && path == "/test/logs") {
            auto added = add_logs(*state->db, parse_body(request));
            return send_response(fd, added ? 200 : 500, added ? "" : added.error(), {});
        }
        if (request.method == "GET") return serve_asset(fd, path);
        send_response(fd, 404, "", {});
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DATA_FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path folder = fs::absolute(argv[1]);
    fs::create_directories(folder / "tmp");
    auto config = std::make_shared<ConfigStore>(folder / "settings.json", load_settings(folder));
    (void)save_settings(*config);
    auto db = open_store(folder);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().c_str());
        return 1;
    }
    auto page = page_document(make_asset_table(embedded_assets(), {}));
    if (!page) {
        std::fprintf(stderr, "the embedded page has no document with a policy\n");
        return 1;
    }
    Host host(folder, std::make_shared<AppState>(AppState{*db, config}), std::move(*page));
    LoopbackServer server;
    std::cout << "http://127.0.0.1:" << server.port() << "/" << std::endl;
    // The browser test holds the other end; when it goes, so does the host.
    std::thread([] {
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        std::_Exit(0);
    }).detach();
    server.serve([&host](int fd, const HttpRequest& request) { host.handle(fd, request); });
}
