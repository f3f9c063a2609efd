// Stand-in for the Windows URL protocol handler entry: "rundll32 url.dll,FileProtocolHandler URL" hands
// the link to the desktop's opener (xdg-open, found as the shell finds programs: beside this program, then
// on PATH without its empty entries, never in the working folder) as one argument. Anything else is refused.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "sys/process.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "url.dll,FileProtocolHandler") {
    std::fprintf(stderr, "rundll32: only \"url.dll,FileProtocolHandler URL\" is understood here\n");
    return 2;
  }
  char opener[] = "xdg-open";
  const auto path = fenu::sys::find_program(opener);
  if (!path) {
    std::fprintf(stderr, "rundll32: cannot start xdg-open: %s\n", std::strerror(ENOENT));
    return 127;
  }
  char* args[] = {opener, argv[2], nullptr};
  ::execv(path->c_str(), args);
  std::fprintf(stderr, "rundll32: cannot start xdg-open: %s\n", std::strerror(errno));
  return 127;
}
