// Stand-in for the Windows URL protocol handler entry: "rundll32 url.dll,FileProtocolHandler URL" hands
// the link to the desktop's opener (xdg-open, found on PATH) as one argument. Anything else is refused.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "url.dll,FileProtocolHandler") {
    std::fprintf(stderr, "rundll32: only \"url.dll,FileProtocolHandler URL\" is understood here\n");
    return 2;
  }
  char opener[] = "xdg-open";
  char* args[] = {opener, argv[2], nullptr};
  ::execvp(opener, args);
  std::fprintf(stderr, "rundll32: cannot start xdg-open: %s\n", std::strerror(errno));
  return 127;
}
