#pragma once
// Kills a program at random moments while it writes a file, again and again, so that a test can check that
// the file is never found torn: neither while the program runs nor after it was killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fenu::test {

// Runs `program` with `args` `rounds` times and kills each run (SIGKILL) after a random pause. The pauses
// fall within twice the time a first run took until `written` turned true. `check` is called again and
// again during each pause and once after each kill, with a text that names the round for its messages.
inline void kill_while_writing(const std::string& program, const std::vector<std::string>& args, int rounds,
                               const std::function<bool()>& written,
                               const std::function<void(const std::string& where)>& check) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = [&] {
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };
  const auto stop = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the program stopped by itself: " << WEXITSTATUS(status);
  };

  // How long a start and a first write take here sets the span in which the kills fall.
  const auto began = std::chrono::steady_clock::now();
  const pid_t first = start();
  const auto limit = began + std::chrono::seconds(20);
  while (!written() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const auto first_write = std::chrono::steady_clock::now() - began;
  stop(first);
  ASSERT_TRUE(written()) << "no write within 20 s";

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(first_write) * 2;
  std::uniform_int_distribution<long long> pause_us(0, span.count());
  for (int round = 0; round < rounds; ++round) {
    const std::string where =
        "round " + std::to_string(round) + ", seed " + std::to_string(seed) + ", span " + std::to_string(span.count()) + " us";
    const pid_t pid = start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pause_us(rng));
    do check(where + ", while it runs");
    while (std::chrono::steady_clock::now() < until && !::testing::Test::HasFailure());
    stop(pid);
    check(where + ", after the kill");
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace fenu::test
