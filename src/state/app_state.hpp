#pragma once
// The application state, one per process: the one database connection behind its mutex, the
// settings holder and the log sink. Built by the setup step; the commands and both loops share
// the handles, and the log file takes the process's lines while the state lives.
#include <memory>

#include "config/config_store.hpp"
#include "logging/logging.hpp"
#include "store/store.hpp"

namespace tarvelin {

struct AppState {
    StoreHandle db;
    std::shared_ptr<ConfigStore> config;
    std::shared_ptr<const LogSink> log = nullptr;
};

}  // namespace tarvelin
