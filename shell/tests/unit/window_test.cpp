/*
 * Tests of window event handling and of the start-up switch. on_window_event receives a window and
 * an event that carries a kind and a prevent callback. The fake window records which of its
 * methods were called, so each case checks both the veto and its side effect. has_hidden_switch is
 * checked for an exact match against argument lists.
 */
#include <gtest/gtest.h>

#include "main/window.hpp"

namespace fenu {
namespace {

// Appends each show, hide, unminimize and focus call to `calls` in order. It always reports itself
// visible and not minimized, so the label is the only thing a case varies.
class FakeWindow : public host::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void show() override { calls += "show;"; }
  void hide() override { calls += "hide;"; }
  void unminimize() override { calls += "unminimize;"; }
  void set_focus() override { calls += "focus;"; }
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }
  std::string calls;

 private:
  std::string label_;
};

// Only a close request for the exact label "main" is vetoed, and then hide is the one call made. A
// change of case, a trailing space, a prefix or any other event kind leaves the window untouched.
TEST(WindowEvent, OnlyACloseRequestOfMainIsVetoedAndHides) {
  using Kind = host::WindowEvent::Kind;
  struct Case {
    std::string label;
    Kind kind;
    bool vetoed;
  } cases[] = {
      {"main", Kind::close_requested, true},
      {"Main", Kind::close_requested, false},
      {"main ", Kind::close_requested, false},
      {"mai", Kind::close_requested, false},
      {"other", Kind::close_requested, false},
      {"main", Kind::destroyed, false},
      {"main", Kind::focused, false},
      {"main", Kind::unfocused, false},
      {"main", Kind::resized, false},
      {"main", Kind::moved, false},
  };
  for (const auto& c : cases) {
    FakeWindow window(c.label);
    bool prevented = false;
    // The event's second member is the prevent callback; calling it is how the handler vetoes the
    // close.
    on_window_event(window, {c.kind, [&] { prevented = true; }});
    EXPECT_EQ(prevented, c.vetoed) << c.label << " " << int(c.kind);
    EXPECT_EQ(window.calls, c.vetoed ? "hide;" : "") << c.label << " " << int(c.kind);
  }
}

// An element equal to "--hidden" byte for byte turns the switch on, and the first element counts
// too. A different case, a suffix, extra spaces or an embedded NUL do not match. An invalid UTF-8
// element earlier in the list does not stop the search.
TEST(HiddenSwitch, MatchesOnlyTheExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"/usr/bin/fenu"}, false},
      {{"/usr/bin/fenu", "--hidden"}, true},
      {{"/usr/bin/fenu", "--other", "--hidden"}, true},
      {{"--hidden"}, true},  // the program path counts too
      {{"/usr/bin/fenu", "--HIDDEN"}, false},
      {{"/usr/bin/fenu", "--hidden=1"}, false},
      {{"/usr/bin/fenu", "-hidden"}, false},
      {{"/usr/bin/fenu", "--hidden "}, false},
      {{"/usr/bin/fenu", " --hidden"}, false},
      {{"/usr/bin/fenu", std::string("--hidden\0", 9)}, false},
      {{"/usr/bin/fenu", "\xff\xfe", "--hidden"}, true},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets make empty, padded or NUL-bearing arguments visible in the failure message.
    for (auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(has_hidden_switch(c.args), c.hidden) << joined;
  }
}

}  // namespace
}  // namespace fenu
