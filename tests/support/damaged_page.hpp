#pragma once
// Damage as a crash or a failing disk leaves it: eight bytes written over the page header of one
// table's or index's first page in a database file that no connection holds open (so that its
// write-ahead log is in the file already). The rest of the file is as it was.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/raw_sql.hpp"

namespace tarvelin::testing {

// The number of the damaged page. Aborts when the file has no such table or index.
inline std::int64_t damage_page_header(const std::filesystem::path& data_dir, const std::string& name) {
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    {
        RawSql raw(data_dir);
        page = raw.number("SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'").value_or(0);
        page_size = raw.number("PRAGMA page_size").value_or(0);
    }
    if (page <= 1 || page_size <= 0) std::abort();
    std::fstream file(data_dir / "tarvelin.db", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * page_size);
    file.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
    if (!file.flush()) std::abort();
    return page;
}

}  // namespace tarvelin::testing
