/*
 * Declares the GTK implementation of Window. Its static signal handlers recover the object from
 * the gpointer and report through emit. The fields cache what the signals last told, so the
 * getters make no GTK call.
 */
#pragma once
// A top-level GTK window holding one web view, and the window events it reports.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "host/app.hpp"

namespace fenu::host::gtk {

class GtkAppWindow final : public Window {
 public:
  GtkAppWindow(AppHandle::Impl& app, const WindowConfig& config, WebKitWebView* view);
  ~GtkAppWindow() override;

  std::string label() const override { return label_; }
  void show() override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  bool is_visible() const override;
  bool is_minimized() const override { return minimized_; }

  void load(const std::string& url);
  WebKitWebView* web_view() const { return view_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }

 private:
  // prevented is non-null only for close requests, and is set when a handler vetoes the close.
  void emit(WindowEvent::Kind kind, bool* prevented = nullptr);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer self);

  AppHandle::Impl& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool minimized_ = false;
  // Set once in on_destroy; show, hide, unminimize and set_focus become no-ops afterwards.
  bool destroyed_ = false;
  // The position and size from the last configure event, used to tell a move from a resize.
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
};

}  // namespace fenu::host::gtk
