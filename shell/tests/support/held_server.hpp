#pragma once
// HTTP servers on loopback ports that take every connection and read its requests but answer none of them
// until told to; from then on each request, held or new, gets the status 200 and its own path as the body.
// A request for a path that starts with "/now" is answered at once all the same, and one for "/head" gets
// its head (a length of 4) at once and its body "body" when the others are answered.
// Counts the connections per port and keeps the paths of the requests that arrived.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fenu::test {

class HeldServer {
 public:
  explicit HeldServer(int ports) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    for (int i = 0; i < ports; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4096) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("listen");
      listeners_.push_back(fd);
      ports_.push_back(ntohs(addr.sin_port));
      accepted_.push_back(0);
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~HeldServer() {
    stop_ = true;
    poke();
    thread_.join();
    for (auto& [fd, c] : conns_) ::close(fd);
    for (int fd : listeners_) ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string url(int port, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(ports_.at(port)) + path;
  }
  // Connections taken on one port so far, and on all of them.
  std::size_t connections(int port) const {
    std::lock_guard lock(m_);
    return accepted_.at(port);
  }
  std::size_t connections() const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (auto a : accepted_) n += a;
    return n;
  }
  std::multiset<std::string> paths() const {
    std::lock_guard lock(m_);
    return paths_;
  }
  // Waits until a request for `path` has arrived; false when none came within a minute.
  bool wait_for(const std::string& path) const {
    std::unique_lock lock(m_);
    return arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return paths_.contains(path); });
  }
  // The most requests that were held at once.
  std::size_t peak_held() const {
    std::lock_guard lock(m_);
    return peak_held_;
  }
  void answer() {
    answering_ = true;
    poke();
  }

 private:
  struct Conn {
    bool closed = false;
    std::string in;
    std::vector<std::string> waiting;  // paths of the requests not answered yet
  };

  void poke() { (void)::write(wake_[1], "x", 1); }
  static std::string whole(const std::string& path) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
  }

  void loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      for (auto& [fd, c] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {}
      for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (!fds[1 + i].revents) continue;
        for (int fd; (fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          conns_[fd];
          std::lock_guard lock(m_);
          ++accepted_[i];
        }
        // Out of descriptors: the rest wait in the queue rather than keep this loop busy.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      for (std::size_t i = 1 + listeners_.size(); i < fds.size(); ++i)
        if (fds[i].revents) read_requests(fds[i].fd);
      if (answering_)
        for (auto& [fd, c] : conns_) {
          for (const auto& path : c.waiting) {
            const std::string out = path.starts_with("/head") ? std::string("body") : whole(path);
            (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
          }
          held_ -= c.waiting.size();
          c.waiting.clear();
        }
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->second.closed) {
          held_ -= it->second.waiting.size();
          ::close(it->first);
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void read_requests(int fd) {
    Conn& c = conns_[fd];
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        c.closed = true;
        return;
      }
      if (n < 0) break;
      c.in.append(buf, std::size_t(n));
    }
    for (std::size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
      const std::string head = c.in.substr(0, end);
      c.in.erase(0, end + 4);
      const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      if (path.starts_with("/now")) {
        const std::string out = whole(path);
        (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      } else {
        if (path.starts_with("/head")) {
          const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
          (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
        c.waiting.push_back(path);
        ++held_;
      }
      std::lock_guard lock(m_);
      peak_held_ = std::max(peak_held_, held_);
      paths_.insert(path);
      arrived_.notify_all();
    }
  }

  int wake_[2] = {-1, -1};
  std::vector<int> listeners_;
  std::vector<int> ports_;
  std::map<int, Conn> conns_;  // the loop's own
  mutable std::mutex m_;
  mutable std::condition_variable arrived_;
  std::vector<std::size_t> accepted_;
  std::multiset<std::string> paths_;
  std::size_t held_ = 0, peak_held_ = 0;  // held_: the loop's own
  std::atomic<bool> answering_{false}, stop_{false};
  std::thread thread_;
};

}  // namespace fenu::test
