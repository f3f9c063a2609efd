#include "host/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

  std::string name() const override { return "single-instance"; }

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
    // Below the idle priority of the loop's first-ready work (the window "main" and the set-up callback), so
    // that a launch which arrived while this process was starting finds the window made.
    GSource* source = g_unix_fd_source_new(lock_->listen_fd(), G_IO_IN);
    g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE + 10);
    g_source_set_callback(source, G_SOURCE_FUNC(&SingleInstanceService::on_incoming), this, nullptr);
    source_ = g_source_attach(source, nullptr);
    g_source_unref(source);
    return {};
  }

  void on_exit(const AppHandle&) override {
    if (source_) g_source_remove(source_);
    source_ = 0;
    if (lock_) lock_->release();
  }

 private:
  static gboolean on_incoming(gint, GIOCondition, gpointer data) {  // a GUnixFDSourceFunc
    auto* self = static_cast<SingleInstanceService*>(data);
    while (self->lock_) {
      auto accepted = self->lock_->accept_peer();
      if (accepted.kind == sys::InstanceLock::Accepted::Kind::none) break;
      if (accepted.kind != sys::InstanceLock::Accepted::Kind::peer) continue;
      auto* conn = new Connection{self, accepted.fd};
      conn->watch = g_unix_fd_add(conn->fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  &SingleInstanceService::on_readable, conn);
      conn->timer = g_timeout_add_seconds(CONNECTION_TIMEOUT_S, &SingleInstanceService::on_timeout, conn);
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* conn = static_cast<Connection*>(data);
    const auto status = conn->reader.read_from(conn->fd);
    if (status == sys::LaunchReader::Status::more) return G_SOURCE_CONTINUE;
    g_source_remove(conn->timer);
    std::optional<sys::Launch> launch;
    if (status == sys::LaunchReader::Status::done) launch = conn->reader.launch();
    if (launch) {
      SingleInstanceService* self = conn->service;
      if (self->handler_) self->handler_(self->app_, std::move(launch->args), std::move(launch->cwd));
      sys::acknowledge_and_close(conn->fd);
    } else {
      ::close(conn->fd);
    }
    delete conn;
    return G_SOURCE_REMOVE;
  }

  static gboolean on_timeout(gpointer data) {
    auto* conn = static_cast<Connection*>(data);
    g_source_remove(conn->watch);
    ::close(conn->fd);
    delete conn;
    return G_SOURCE_REMOVE;
  }

  SecondInstanceHandler handler_;
  std::optional<sys::InstanceLock> lock_;
  AppHandle app_;
  guint source_ = 0;
};

}  // namespace

std::unique_ptr<Service> single_instance_service(SecondInstanceHandler on_second_instance) {
  return std::make_unique<SingleInstanceService>(std::move(on_second_instance));
}

}  // namespace fenu::host
