#include "sys/process.hpp"

#include <windows.h>

#include <mutex>

#include "sys/paths.hpp"
#include "sys/win32/wide.hpp"

namespace fenu::sys {
namespace {

std::mutex observer_mutex;
std::function<void(const ProcessCall&)> observer;
// Handles are inherited by every child started while they are open, so starts are serialised: a child
// gets only the pipe ends meant for it.
std::mutex start_mutex;

// The system's own programs that the shell starts by name, each where Windows keeps it in the system
// folder. They are started from there by full path: a search would try the program's own folder and the
// working folder first, where anyone may have put a program of the same name.
struct SystemProgram {
  std::string_view name;
  std::wstring_view place;  // below the system folder
};
constexpr SystemProgram kSystemPrograms[] = {
    {"reg", L"reg.exe"},
    {"rundll32", L"rundll32.exe"},
    {"powershell", L"WindowsPowerShell\\v1.0\\powershell.exe"},
};

void notify(std::string_view program, const std::vector<std::string>& args, std::uint32_t flags, bool detached) {
  std::lock_guard lock(observer_mutex);
  if (observer) observer(ProcessCall{std::string(program), args, flags, detached});
}

// Quotes one argument by the rules the C run time uses to split a command line.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') ++it, ++backslashes;
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += *it;
    }
  }
  line += L'"';
}

std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, program);
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, win32::widen(a));
  }
  return line;
}

struct Reader {
  HANDLE pipe = nullptr;
  std::string data;
  HANDLE thread = nullptr;

  static DWORD WINAPI run(void* self) {
    auto* r = static_cast<Reader*>(self);
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(r->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) r->data.append(buffer, n);
    return 0;
  }
};

// The program's full name, which CreateProcessW is given so that it searches nowhere; the text of "file
// not found" for a name that is neither a path nor one of the system's programs.
std::expected<std::wstring, std::string> resolve(std::string_view program) {
  if (auto found = find_program(program)) return win32::widen(*found);
  return std::unexpected(win32::error_text(ERROR_FILE_NOT_FOUND));
}

}  // namespace

void set_process_observer(std::function<void(const ProcessCall&)> fn) {
  std::lock_guard lock(observer_mutex);
  observer = std::move(fn);
}

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find_first_of("\\/:") != std::string_view::npos) return std::string(name);
  for (const auto& p : kSystemPrograms) {
    if (p.name != name) continue;
    wchar_t folder[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::nullopt;
    std::wstring path(folder, n);
    if (!path.ends_with(L'\\')) path += L'\\';
    return win32::narrow(path + std::wstring(p.place));
  }
  return std::nullopt;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) out.push_back(win32::narrow(p));
  if (block) FreeEnvironmentStringsW(block);
  return out;
}

std::expected<ProcessResult, std::string> run_and_wait(std::string_view program, const std::vector<std::string>& args,
                                                       std::uint32_t flags) {
  notify(program, args, flags, false);
  const auto path = resolve(program);
  if (!path) return std::unexpected(path.error());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Reader out, err;
  HANDLE out_write = nullptr, err_write = nullptr, null_in = nullptr;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(start_mutex);
    if (!CreatePipe(&out.pipe, &out_write, &inherit, 0) || !CreatePipe(&err.pipe, &err_write, &inherit, 0))
      return std::unexpected(win32::error_text(GetLastError()));
    SetHandleInformation(out.pipe, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err.pipe, HANDLE_FLAG_INHERIT, 0);
    null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in;
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    std::wstring line = command_line(*path, args);
    const BOOL started =
        CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi);
    const DWORD start_error = GetLastError();
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
    if (!started) {
      CloseHandle(out.pipe);
      CloseHandle(err.pipe);
      return std::unexpected(win32::error_text(start_error));
    }
  }
  out.thread = CreateThread(nullptr, 0, Reader::run, &out, 0, nullptr);
  err.thread = CreateThread(nullptr, 0, Reader::run, &err, 0, nullptr);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  // A descendant that keeps a pipe open must not hold the caller: give the readers a bounded time.
  for (Reader* r : {&out, &err}) {
    if (WaitForSingleObject(r->thread, 2000) == WAIT_TIMEOUT) {
      CancelSynchronousIo(r->thread);
      WaitForSingleObject(r->thread, 2000);
    }
    CloseHandle(r->thread);
    CloseHandle(r->pipe);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return ProcessResult{static_cast<int>(code), std::move(out.data), std::move(err.data)};
}

std::expected<void, std::string> spawn_detached(std::string_view program, const std::vector<std::string>& args,
                                                std::uint32_t flags,
                                                const std::optional<std::vector<std::string>>& environment) {
  notify(program, args, flags, true);
  const auto path = resolve(program);
  if (!path) return std::unexpected(path.error());
  std::wstring block;
  if (environment) {
    for (const auto& e : *environment) {
      block += win32::widen(e);
      block += L'\0';
    }
    block += L'\0';
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(*path, args);
  std::lock_guard lock(start_mutex);
  const DWORD create_flags = flags | (environment ? CREATE_UNICODE_ENVIRONMENT : 0);
  if (!CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, FALSE, create_flags,
                      environment ? block.data() : nullptr, nullptr, &si, &pi))
    return std::unexpected(win32::error_text(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::expected<void, std::string> spawn_self_detached(const std::vector<std::string>& args,
                                                     const std::optional<std::vector<std::string>>& environment) {
  auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  return spawn_detached(path_display(*exe), args, 0, environment);
}

}  // namespace fenu::sys
