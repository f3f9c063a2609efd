#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "host/gtk/backend.hpp"
#include "invoke_support.hpp"
#include "main/dispatcher.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

void append(const fs::path& log, const std::string& line) { std::ofstream(log, std::ios::app) << line << "\n"; }

// Writes to the log what happens to the call and to a service around the restart.
class Witness : public host::Service, public host::Responder::Sink {
 public:
  explicit Witness(fs::path log) : log_(std::move(log)) {}
  std::string name() const override { return "witness"; }
  std::expected<void, std::string> setup(const host::AppHandle&) override { return {}; }
  void on_exit(const host::AppHandle&) override { append(log_, "exit hook"); }
  void on_restart(const host::AppHandle&) override { append(log_, "restart clean-up"); }
  void answer(bool ok, host::Json value) override {
    append(log_, ok ? "answered" : "refused: " + (value.is_string() ? value.get<std::string>() : value.dump()));
  }

 private:
  fs::path log_;
};

// Calls perf_relaunch through the dispatcher of an application with one witnessing service; should the call
// ever return, it says so and ends with 3.
[[noreturn]] void relaunch_through_the_dispatcher(const fs::path& log) {
  sys::set_process_observer([log](const sys::ProcessCall& c) {
    std::string line = c.detached ? "started detached:" : "started:";
    for (const auto& a : c.args) line += " " + a;
    append(log, line);
  });
  auto app = std::make_shared<host::AppHandle::Impl>();
  app->self = app;
  // The program started again is this test program, which then lists no test and ends.
  app->args = {"program", "--gtest_list_tests", "--gtest_filter=NoSuchTest", "--hidden"};
  app->services.push_back(std::make_unique<Witness>(log));
  auto call = test::Call::json("perf_relaunch", host::Json::object());
  call.req.app = app->handle();
  call.req.responder = host::Responder(std::make_shared<Witness>(log));
  invoke_handler(call.req);
  append(log, "returned");
  // Ends without the leak check's own threads, which a process that may start none could not run.
  std::_Exit(3);
}

// The services' restart clean-up runs, the program starts again with this process's arguments but its
// path, the call is never answered, no exit hook runs (so nothing like the cookie jar is written on the way
// out) and the process ends with 0.
TEST(BuiltinRestart, LeavesTheCallPendingAndEndsWithoutExitHooks) {
  test::TempDir dir;
  const fs::path log = dir.path() / "log";
  EXPECT_EXIT(relaunch_through_the_dispatcher(log), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(test::read(log),
            "restart clean-up\nstarted detached: --gtest_list_tests --gtest_filter=NoSuchTest --hidden\n");
}

// Leaves this process unable to start any other: as a user of its own (root starts processes past any
// limit) with no processes allowed.
void start_no_processes(const fs::path& dir) {
  if (::geteuid() == 0) {
    fs::permissions(dir, fs::perms::all);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::exit(4);
  }
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::exit(5);
}

// Where no new process can start, the call answers why and the program goes on: nothing ends it without a
// successor.
TEST(BuiltinRestart, AnswersTheErrorAndGoesOnWhereNoProcessCanStart) {
  test::TempDir dir;
  const fs::path log = dir.path() / "log";
  EXPECT_EXIT(
      {
        start_no_processes(dir.path());
        relaunch_through_the_dispatcher(log);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(test::read(log),
            "restart clean-up\nstarted detached: --gtest_list_tests --gtest_filter=NoSuchTest --hidden\n"
            "refused: " + std::system_category().message(EAGAIN) + "\nreturned\n");
}

}  // namespace
}  // namespace fenu
