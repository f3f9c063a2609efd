#include "host/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>

#include "sys/instance.hpp"

namespace fenu::host {
namespace {

// How long a later launch keeps trying while the running copy holds the lock but does not answer yet
// (it may still be starting, or just ending).
constexpr std::chrono::milliseconds HANDOVER_PATIENCE{15000};
// A connection that sends no complete launch within this time is dropped.
constexpr guint CONNECTION_TIMEOUT_S = 5;
// Connections whose launch is still coming in; a newer one pushes the oldest out. A later launch sends its
// launch as soon as it is connected, so it is mostly read whole the moment it is taken, and one pushed out
// tries again.
constexpr std::size_t MAX_CONNECTIONS = 16;
// A connection waits for the rest of its launch only while its descriptor lies this far below the process's
// limit: the lowest free descriptor is the one taken, so a high one means the process is running out, and a
// launch that is not there whole is then closed at once rather than kept from the rest of the program.
constexpr rlim_t DESCRIPTOR_RESERVE = 64;
// Connections taken in one turn of the loop, so that those already taken are read in between.
constexpr int ACCEPTS_PER_TURN = 8;
// How long listening pauses when a waiting connection cannot be taken and nothing can be let go for it.
constexpr guint BACKOFF_MS = 250;

class SingleInstanceService;

struct Connection {
  SingleInstanceService* service = nullptr;
  int fd = -1;
  guint watch = 0;
  guint timer = 0;
  sys::LaunchReader reader;
};

class SingleInstanceService final : public Service {
 public:
  explicit SingleInstanceService(SecondInstanceHandler handler) : handler_(std::move(handler)) {}

  std::string name() const override { return std::string(SINGLE_INSTANCE_SERVICE); }

  std::expected<void, std::string> setup(const AppHandle& app) override {
    const std::string& id = app.context().identity.identifier;
    auto dir = sys::instance_dir(id);
    if (!dir) return std::unexpected("single instance: " + dir.error());
    std::error_code ec;
    sys::Launch launch{app.args(), std::filesystem::current_path(ec).string()};
    auto claim = sys::claim_instance(*dir, id, launch, HANDOVER_PATIENCE);
    if (!claim) return std::unexpected("single instance: " + claim.error());
    if (std::holds_alternative<sys::HandedOver>(*claim)) {
      // The running copy has the launch; this process ends before it makes anything of its own.
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    }
    lock_.emplace(std::move(std::get<sys::InstanceLock>(*claim)));
    app_ = app;
    listen();
    return {};
  }

  void on_exit(const AppHandle&) override {
    if (source_) g_source_remove(source_);
    if (backoff_) g_source_remove(backoff_);
    source_ = backoff_ = 0;
    while (!connections_.empty()) drop(connections_.front());
    if (lock_) lock_->release();
  }

 private:
  void listen() {
    // Below the idle priority of the loop's first-ready work (the window "main" and the set-up callback), so
    // that a launch which arrived while this process was starting finds the window made.
    GSource* source = g_unix_fd_source_new(lock_->listen_fd(), G_IO_IN);
    g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE + 10);
    g_source_set_callback(source, G_SOURCE_FUNC(&SingleInstanceService::on_incoming), this, nullptr);
    source_ = g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  static gboolean on_incoming(gint, GIOCondition, gpointer data) {  // a GUnixFDSourceFunc
    auto* self = static_cast<SingleInstanceService*>(data);
    for (int i = 0; i < ACCEPTS_PER_TURN && self->lock_; ++i) {
      auto accepted = self->lock_->accept_peer();
      using Kind = sys::InstanceLock::Accepted::Kind;
      if (accepted.kind == Kind::none) break;
      if (accepted.kind == Kind::refused) continue;
      if (accepted.kind == Kind::failed) {
        // The socket stays readable while the connection waits, so trying again at once would spin. The
        // launches still coming in give up their descriptors; with none to give, listening pauses a while.
        if (!self->connections_.empty()) {
          while (!self->connections_.empty()) self->drop(self->connections_.front());
          continue;
        }
        self->source_ = 0;
        self->backoff_ = g_timeout_add(BACKOFF_MS, &SingleInstanceService::on_backoff_over, self);
        return G_SOURCE_REMOVE;
      }
      self->take(accepted.fd);
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_backoff_over(gpointer data) {
    auto* self = static_cast<SingleInstanceService*>(data);
    self->backoff_ = 0;
    if (self->lock_) self->listen();
    return G_SOURCE_REMOVE;
  }

  void take(int fd) {
    auto* conn = new Connection{this, fd};
    const auto status = conn->reader.read_from(fd);
    if (status != sys::LaunchReader::Status::more) return finish(conn, status);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(fd) + DESCRIPTOR_RESERVE >= limit.rlim_cur) {
      ::close(fd);
      delete conn;
      return;
    }
    if (connections_.size() >= MAX_CONNECTIONS) drop(connections_.front());
    conn->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                &SingleInstanceService::on_readable, conn);
    conn->timer = g_timeout_add_seconds(CONNECTION_TIMEOUT_S, &SingleInstanceService::on_timeout, conn);
    connections_.push_back(conn);
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* conn = static_cast<Connection*>(data);
    const auto status = conn->reader.read_from(conn->fd);
    if (status == sys::LaunchReader::Status::more) return G_SOURCE_CONTINUE;
    SingleInstanceService* self = conn->service;
    g_source_remove(conn->timer);
    conn->watch = conn->timer = 0;
    std::erase(self->connections_, conn);
    self->finish(conn, status);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_timeout(gpointer data) {
    auto* conn = static_cast<Connection*>(data);
    conn->timer = 0;
    conn->service->drop(conn);
    return G_SOURCE_REMOVE;
  }

  // The connection's stream has ended (or failed): a whole launch goes to the handler and is acknowledged.
  void finish(Connection* conn, sys::LaunchReader::Status status) {
    std::optional<sys::Launch> launch;
    if (status == sys::LaunchReader::Status::done) launch = conn->reader.launch();
    if (launch) {
      if (handler_) handler_(app_, std::move(launch->args), std::move(launch->cwd));
      sys::acknowledge_and_close(conn->fd);
    } else {
      ::close(conn->fd);
    }
    delete conn;
  }

  // Closes a connection whose launch is still coming in.
  void drop(Connection* conn) {
    if (conn->watch) g_source_remove(conn->watch);
    if (conn->timer) g_source_remove(conn->timer);
    std::erase(connections_, conn);
    ::close(conn->fd);
    delete conn;
  }

  SecondInstanceHandler handler_;
  std::optional<sys::InstanceLock> lock_;
  AppHandle app_;
  guint source_ = 0;
  guint backoff_ = 0;
  std::deque<Connection*> connections_;  // oldest first
};

}  // namespace

std::unique_ptr<Service> single_instance_service(SecondInstanceHandler on_second_instance) {
  return std::make_unique<SingleInstanceService>(std::move(on_second_instance));
}

}  // namespace fenu::host
