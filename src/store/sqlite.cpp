/*
 * Wraps the libsqlite3 calls behind Result failures that carry the engine's message text.
 * Connection opens the file, runs batches and prepares statements, and keeps one prepared
 * statement per distinct text in kept_. A Statement either owns a one-off statement, finalized
 * when the handle ends, or borrows a kept one through a pointer to its in_use flag; release then
 * resets it, clears its parameters and lowers the flag. Column readers check the storage class,
 * and for text also the UTF-8, before they hand out a value.
 */
#include "store/sqlite.hpp"

#include <limits>
#include <utility>

#include <sqlite3.h>

#include "util/utf8.hpp"

namespace tarvelin::sql {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

// Only builds the text of column type errors; any code outside the four listed classes is named
// "Null".
const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// The file name reaches SQLite as a C string, so it must be UTF-8 without a zero character.
Status check_file_name(const std::string& name) {
    // The position is the first zero byte's offset: for "a\0b" the message ends in "position: 1".
    if (const auto nul = name.find('\0'); nul != std::string::npos) {
        return fail("nul byte found in provided data at position: " + std::to_string(nul));
    }
    if (find_utf8_fault(name)) return fail("Invalid path: " + name);
    return {};
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& file) {
    const std::string name = file.native();
    if (auto checked = check_file_name(name); !checked) return fail(checked.error());
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, kOpenFlags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still allocate a handle; its message is more specific than the bare
        // code's text, and the handle must be closed either way.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return fail(std::move(message));
    }
    return Connection(db);
}

// The source's handle is nulled so that its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The connection's own kept statements and handle go before the other's are taken over.
        close();
        db_ = std::exchange(other.db_, nullptr);
        kept_ = std::move(other.kept_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // Kept statements are finalized first because SQLite will not close a connection that still
    // has unfinalized statements; for a moved-from connection the map is empty and closing a null
    // handle does nothing.
    for (auto& [text, kept] : kept_) sqlite3_finalize(kept.stmt);
    kept_.clear();
    sqlite3_close(db_);
}

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

Status Connection::set_busy_timeout(int milliseconds) {
    if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(last_error());
    return {};
}

Status Connection::execute_batch(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite allocates the message, so it is copied before sqlite3_free releases it.
        std::string text = message ? message : last_error();
        sqlite3_free(message);
        return fail(std::move(text));
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(last_error());
    }
    return Statement(stmt, db_);
}

Result<Statement> Connection::prepare_kept(std::string_view sql) {
    auto found = kept_.find(sql);
    if (found == kept_.end()) {
        auto prepared = prepare(sql);
        if (!prepared) return prepared;
        // The prepared handle's pointer is nulled, so its end finalizes nothing and the map alone
        // owns the statement.
        found = kept_.emplace(std::string(sql), Kept{std::exchange(prepared->stmt_, nullptr)}).first;
    }
    // Handing out the kept statement twice would let the second handle reset the first one's open
    // read, so a second concurrent user gets its own statement.
    if (found->second.in_use) return prepare(sql);
    found->second.in_use = true;
    return Statement(found->second.stmt, db_, &found->second.in_use);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::shared_memory_failed() const {
    switch (sqlite3_extended_errcode(db_)) {
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMLOCK:
    case SQLITE_IOERR_SHMMAP:
        return true;
    default:
        return false;
    }
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_), in_use_(std::exchange(other.in_use_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
        in_use_ = std::exchange(other.in_use_, nullptr);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    // Without a flag the handle owns its statement, or nothing after a move.
    if (!in_use_) {
        sqlite3_finalize(stmt_);
        return;
    }
    // Resetting ends any open read and clearing drops the old values, so the next borrower starts
    // from a clean statement.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
}

Status Statement::check_bind(int rc) const {
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    return {};
}

Status Statement::bind(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end once the call returns.
    return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                          SQLITE_UTF8));
}

Status Statement::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : check_bind(sqlite3_bind_null(stmt_, index));
}

Status Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : check_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, such as busy or constraint, becomes the connection's message.
    return fail(sqlite3_errmsg(db_));
}

Status Statement::run() {
    // Rows that come back are stepped past unread.
    for (;;) {
        auto row = step();
        if (!row) return fail(row.error());
        if (!*row) return {};
    }
}

void Statement::reset() { sqlite3_reset(stmt_); }

Error Statement::column_type_error(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    // For example, a NULL in column 3 named finishedAt gives "Invalid column type Null at index:
    // 3, name: finishedAt".
    return fail(std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(stmt_, index)) +
                " at index: " + std::to_string(index) + ", name: " + (name ? name : ""));
}

Result<std::int64_t> Statement::int64(int index) const {
    // No conversion is made: a REAL or a TEXT holding digits fails here instead of being coerced.
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return column_type_error(index);
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int index) const {
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::int64_t>{};
    auto value = int64(index);
    if (!value) return fail(value.error());
    return std::optional<std::int64_t>{*value};
}

Result<std::uint32_t> Statement::uint32(int index) const {
    auto value = int64(index);
    if (!value) return fail(value.error());
    // Accepted values run from 0 to 4294967295; a stored -1 fails with "Integer -1 out of range at
    // index 8".
    if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
        return fail("Integer " + std::to_string(*value) + " out of range at index " + std::to_string(index));
    }
    return static_cast<std::uint32_t>(*value);
}

Result<std::string_view> Statement::text_view(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return column_type_error(index);
    // The text pointer is fetched before the byte count, the order SQLite requires for the count
    // to match that text.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const std::string_view value(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
    // The UTF-8 test is what lets log_rows_json write these texts without checking them again.
    if (const auto fault = find_utf8_fault(value)) {
        return fail("Conversion error from type Text at index: " + std::to_string(index) + ", " +
                    describe_utf8_fault(*fault));
    }
    return value;
}

Result<std::string> Statement::text(int index) const {
    auto value = text_view(index);
    if (!value) return fail(value.error());
    // The copy outlives the row, unlike text_view's result.
    return std::string(*value);
}

Result<std::optional<std::string_view>> Statement::optional_text_view(int index) const {
    // NULL is the only class taken as absent; any other non-text value still fails as a type
    // error.
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string_view>{};
    auto value = text_view(index);
    if (!value) return fail(value.error());
    return std::optional<std::string_view>{*value};
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
    auto value = optional_text_view(index);
    if (!value) return fail(value.error());
    if (!*value) return std::optional<std::string>{};
    return std::optional<std::string>{std::string(**value)};
}

}  // namespace tarvelin::sql
