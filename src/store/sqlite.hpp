#pragma once
// A thin RAII layer over libsqlite3: a connection, prepared statements (one-off, or kept by the
// connection for its texts that run again and again) with parameters bound by number, columns
// read by index. Every failure comes back as the engine's message text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvelin::sql {

class Statement;

class Connection {
public:
    // Read-write, created when missing, URI names accepted, no per-connection mutex (the caller
    // serialises), extended result codes.
    static Result<Connection> open(const std::filesystem::path& file);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Status set_busy_timeout(int milliseconds);
    // Runs every statement of the text in turn; rows they return are ignored.
    Status execute_batch(const char* sql);
    Result<Statement> prepare(std::string_view sql);
    // The statement of this text as the connection keeps it: prepared on first use, then only
    // handed out again, each handle resetting it and clearing its parameters when it ends (so no
    // read stays open behind it). A text whose kept statement is in use (one query run while
    // another of the same text steps) gets a one-off statement.
    Result<Statement> prepare_kept(std::string_view sql);
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // Whether the last failure was the shared memory of the WAL index, which some file systems
    // (FUSE mounts among them) cannot give.
    bool shared_memory_failed() const;

private:
    struct Kept {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    explicit Connection(sqlite3* db) : db_(db) {}
    std::string last_error() const;
    void close();
    sqlite3* db_;
    // Node-based, so each entry's flag stays where a handle points to it while others are added.
    std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> kept_;
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters by number, starting at 1; an absent optional binds NULL.
    Status bind(int index, std::int64_t value);
    Status bind(int index, std::string_view value);
    Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Status bind(int index, const std::optional<std::int64_t>& value);
    Status bind(int index, const std::optional<std::string>& value);

    // One step: true while a row is ready, false once the statement is done.
    Result<bool> step();
    // Steps until done, for statements that return no rows of interest.
    Status run();
    // Makes the statement ready to run again; its parameters stay bound until bound anew.
    void reset();

    // Columns of the current row by index; a value of another storage class is an error.
    Result<std::int64_t> int64(int index) const;
    Result<std::optional<std::int64_t>> optional_int64(int index) const;
    Result<std::uint32_t> uint32(int index) const;
    Result<std::string> text(int index) const;
    // The text as it lies in the current row: valid until the next step, reset or column call
    // on the same column, or the statement's end.
    Result<std::string_view> text_view(int index) const;
    Result<std::optional<std::string_view>> optional_text_view(int index) const;
    Result<std::optional<std::string>> optional_text(int index) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db, bool* in_use = nullptr) : stmt_(stmt), db_(db), in_use_(in_use) {}
    void release();
    Status check_bind(int rc) const;
    Error column_type_error(int index) const;
    sqlite3_stmt* stmt_;
    sqlite3* db_;
    bool* in_use_;  // the kept entry this handle lends, or none for a one-off statement
};

}  // namespace tarvelin::sql
