#pragma once
// The application state, one per process: the one database connection behind its mutex and the
// settings holder. Built by the setup step; the commands and both loops share the two handles.
#include <memory>

#include "config/config_store.hpp"
#include "store/store.hpp"

namespace tarvelin {

struct AppState {
    StoreHandle db;
    std::shared_ptr<ConfigStore> config;
};

}  // namespace tarvelin
