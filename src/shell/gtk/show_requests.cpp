/*
 * Accepts connections on the single-instance listener from the GTK main loop and calls the show
 * callback once for each show request it reads. A Server holds the listener, the peer's required
 * user and the count of open connections. Each accepted peer gets a Connection watched by a read
 * source and a silence timer; whichever fires first removes the other and finishes the connection.
 */
#include "shell/gtk/show_requests.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/single_instance.hpp"

namespace tarvelin {
namespace {

constexpr int kMaxOpen = 4;
constexpr guint kSilenceMs = 2000;
constexpr guint kRestMs = 200;

struct Server {
    int listener;
    uid_t user;
    std::function<void()> show;
    // Connections accepted and not yet finished; accepting stops once this reaches kMaxOpen.
    int open = 0;
};

struct Connection {
    Server* server;
    int fd;
    guint io = 0;
    guint timer = 0;
};

gboolean on_listener(gint listener, GIOCondition, gpointer data);

void watch_listener(Server* server) { g_unix_fd_add(server->listener, G_IO_IN, on_listener, server); }

gboolean on_rested(gpointer data) {
    watch_listener(static_cast<Server*>(data));
    return G_SOURCE_REMOVE;
}

// The connection is freed before show runs, so the callback never sees it; the caller must already
// have removed the other source, since both hold this pointer.
void finish(Connection* connection, bool show) {
    Server* server = connection->server;
    ::close(connection->fd);
    --server->open;
    delete connection;
    if (show && server->show) server->show();
}

gboolean on_data(gint, GIOCondition, gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    const auto request = read_instance_request(connection->fd);
    // A request only partly read keeps the same source and waits for more data.
    if (request == InstanceRequest::Pending) return G_SOURCE_CONTINUE;
    g_source_remove(connection->timer);
    finish(connection, request == InstanceRequest::Show);
    return G_SOURCE_REMOVE;
}

gboolean on_silence(gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    g_source_remove(connection->io);
    finish(connection, false);
    return G_SOURCE_REMOVE;
}

void serve(Server* server, int fd) {
    if (!peer_runs_as(fd, server->user)) {
        ::close(fd);
        return;
    }
    ++server->open;
    auto* connection = new Connection{server, fd};
    connection->io = g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_data, connection);
    connection->timer = g_timeout_add(kSilenceMs, on_silence, connection);
}

gboolean on_listener(gint listener, GIOCondition, gpointer data) {
    auto* server = static_cast<Server*>(data);
    // Returning G_SOURCE_REMOVE below and re-adding the watch after kRestMs keeps a full server or
    // a failing accept from being polled in a tight loop.
    while (server->open < kMaxOpen) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            serve(server, fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
        break;  // no descriptor left, or the listener failed: rest, then ask again
    }
    g_timeout_add(kRestMs, on_rested, server);
    return G_SOURCE_REMOVE;
}

}  // namespace

void serve_show_requests(int listener, uid_t user, std::function<void()> show) {
    if (listener < 0) return;
    watch_listener(new Server{listener, user, std::move(show)});  // lives as long as the process
}

}  // namespace tarvelin
