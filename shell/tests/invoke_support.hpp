/*
 * Builds an invoke request in memory for tests and captures the answer its responder gives. Call
 * fills the request with the command, payload and headers, fixes the window label to "main" and
 * hands the responder a shared RecordingSink. answer() then reads what that sink recorded; it
 * stays empty until the responder answers.
 */
#pragma once
// A command call built in memory, with a responder that records its answer.
#include <memory>
#include <optional>
#include <thread>

#include "host/app.hpp"

namespace fenu::test {

struct RecordedAnswer {
  bool ok = false;
  host::Json value;
  std::thread::id thread;  // the thread that answered
};

class RecordingSink : public host::Responder::Sink {
 public:
  void answer(bool ok, host::Json value) override {
    // Each answer replaces the previous one, so only the last is kept, together with the id of the
    // thread that gave it.
    answer_ = RecordedAnswer{ok, std::move(value), std::this_thread::get_id()};
  }
  std::optional<RecordedAnswer> answer_;
};

struct Call {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  host::InvokeRequest req;

  Call(std::string cmd, host::Payload payload, host::Headers headers = {}) {
    req.cmd = std::move(cmd);
    req.payload = std::move(payload);
    req.headers = std::move(headers);
    req.window_label = "main";
    req.responder = host::Responder(sink);
  }
  static Call json(std::string cmd, host::Json args) { return Call(std::move(cmd), host::Payload{std::move(args)}); }
  static Call raw(std::string cmd, host::RawBody bytes, host::Headers headers = {}) {
    return Call(std::move(cmd), host::Payload{std::move(bytes)}, std::move(headers));
  }
  const std::optional<RecordedAnswer>& answer() const { return sink->answer_; }
};

}  // namespace fenu::test
