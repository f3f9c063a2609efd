/*
 * Spawns python3 on the tests' server script with its stdin and stdout on pipes, and takes the
 * first line the script prints as the port number. The write end of the child's stdin stays open
 * for the object's lifetime. The destructor closes it and then waits for the child to exit.
 */
#pragma once
// Starts the tests' loopback HTTP server (support/http_server.py) and stops it when it goes out of scope.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

extern char** environ;

namespace fenu::test {

class LoopbackServer {
 public:
  LoopbackServer() {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must drop its copy of the stdin write end, or the parent's close in the destructor
    // would never give the script end of input.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = std::string(FENU_SOURCE_DIR) + "/shell/tests/support/http_server.py";
    const char* argv[] = {"python3", script.c_str(), "120", nullptr};
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("cannot start the test server");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::stoi(line);
  }
  ~LoopbackServer() {
    close(stdin_);
    int status;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace fenu::test
