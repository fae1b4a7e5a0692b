// The window shell on GTK 3 and WebKitGTK 4.1, built as a module of its own that only the window
// face maps. Everything toolkit-related runs on the thread that called run(); other threads hand
// their requests over through a queue under our own mutex and wake the main loop.
// Ours first: the X11 headers define macros (Status) that our headers use as names.
#include "plimo/platform/window_shell.hpp"
// clang-format off
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
// clang-format on

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plimo::platform {
namespace {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  // Iterating as unsigned char matters: as a signed char, each byte of a multi-byte character
  // would be below 0x20 and be escaped on its own.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  // Line and paragraph separators end a statement in older script engines.
  std::string fixed;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // U+2028 is the bytes e2 80 a8 and U+2029 is e2 80 a9. The bound still covers a separator at
    // the very end, because the closing quote has not been appended yet.
    if (i + 2 < out.size() && static_cast<unsigned char>(out[i]) == 0xe2 &&
        static_cast<unsigned char>(out[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(out[i + 2]) == 0xa8 || static_cast<unsigned char>(out[i + 2]) == 0xa9)) {
      fixed += static_cast<unsigned char>(out[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes of the sequence; the loop's own increment steps over the
      // first.
      i += 2;
    } else {
      fixed += out[i];
    }
  }
  return fixed + "\"";
}

// Accepts 1 to 64 ASCII letters, digits and the four marks listed, so "a:b.c" passes while "a b"
// and any non-ASCII name fail. deliver() relies on this before it puts a name into script text.
bool event_name_ok(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!(g_ascii_isalnum(c) || c == '_' || c == '-' || c == ':' || c == '.')) return false;
  }
  return true;
}

// Where byte answers wait for the page, under the page prefix.
constexpr const char* kBytesPath = "__bytes/";

// The page's bridge. It runs before the page's own scripts, in the top frame only, and only in
// our own page; the key stays in this closure.
std::string bridge_script(const std::string& key, const std::string& page_prefix) {
  // The page side of the protocol: invoke() posts cmd, args and key, and the native side answers
  // with JSON text, which is parsed, or with an object whose bytes address is fetched as an
  // ArrayBuffer. listen() adds the function only after the native side has accepted the command,
  // so events delivered before that do not reach it. A listener that throws is logged and the
  // others still run. Both parameters pass through json_string() because they become source text.
  return "(function(){\n"
         "  if (window !== window.top || !String(location.href).startsWith(" +
         json_string(page_prefix) +
         ")) return;\n"
         "  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.plimo;\n"
         "  if (!handler) return;\n"
         "  var post = handler.postMessage.bind(handler);\n"
         "  var key = " +
         json_string(key) +
         ";\n"
         "  var listeners = new Map();\n"
         "  function invoke(cmd, args) {\n"
         "    return post({cmd: String(cmd), args: args === undefined ? {} : args, key: key}).then(function(r){\n"
         "      if (typeof r === 'string') return JSON.parse(r);\n"
         "      return fetch(r.bytes).then(function(a){ return a.arrayBuffer(); });\n"
         "    });\n"
         "  }\n"
         "  function listen(name, fn) {\n"
         "    name = String(name);\n"
         "    return invoke('plugin:event|listen', {event: name}).then(function(){\n"
         "      var set = listeners.get(name);\n"
         "      if (!set) { set = new Set(); listeners.set(name, set); }\n"
         "      set.add(fn);\n"
         "      return function(){ set.delete(fn); };\n"
         "    });\n"
         "  }\n"
         "  function deliver(name, payload) {\n"
         "    var set = listeners.get(name);\n"
         "    if (!set) return;\n"
         "    set.forEach(function(fn){ try { fn(payload); } catch (e) { console.error(e); } });\n"
         "  }\n"
         "  Object.defineProperty(window, '__plimo', {value: Object.freeze({invoke: invoke, listen: listen, "
         "deliver: deliver}), writable: false, configurable: false});\n"
         "})();\n";
}

class GtkShell;

// Requests waiting for the main thread. Every field is read and written with mu held; on_drain()
// takes the contents out in one step.
struct Pending {
  std::mutex mu;
  // True while an idle callback is queued and has not started taking the fields, so a burst of
  // requests shares one callback.
  bool scheduled = false;
  bool quit = false;
  int quit_code = 0;
  bool present = false;
  std::map<std::string, std::string> events;  // newest payload per name
  // Work to run on the main thread in the order queued: command answers, and also the opening of
  // file dialogs.
  std::deque<std::function<void()>> replies;
};

// Owns the window, the web view and the conversation with the page. Calls that only set or queue
// something (quit, present, emit, pick and the command answers) go through pending_ and take
// effect in on_drain(). The others touch widgets directly and therefore belong on the toolkit's
// thread. init() has to succeed before run(), which builds the window and blocks until a quit.
class GtkShell final : public WindowShell {
 public:
  GtkShell(WindowSpec spec, WindowCallbacks callbacks) : spec_(std::move(spec)), cb_(std::move(callbacks)) {}

  // Open dialogs are answered first, while the window they belong to still exists. Destroying the
  // window takes the contained view with it, and the context's reference goes last.
  ~GtkShell() override {
    end_picks();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (context_ != nullptr) g_object_unref(context_);
  }

  bool init(std::string* error) {
    // An ephemeral context keeps site data in memory only, so nothing of it is left on disk after
    // the run.
    context_ = webkit_web_context_new_ephemeral();
    if (context_ == nullptr) {
      *error = "WebKitGTK web context could not be created";
      return false;
    }
    // Has to be set before the context starts its first web process, which is why it is done here
    // and not with the view.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Makes pages of our own scheme count as a secure origin, as https pages do.
    webkit_security_manager_register_uri_scheme_as_secure(security, spec_.scheme.c_str());
    // The handler gets a bare pointer to this object and no destroy notice, so the shell must stay
    // at its address while the context can serve requests.
    webkit_web_context_register_uri_scheme(context_, spec_.scheme.c_str(), &GtkShell::on_scheme, this, nullptr);
    return true;
  }

  int run() override {
    build_window();
    loop_running_ = true;
    {
      std::lock_guard lock(pending_.mu);
      // A quit may arrive before there is a loop. Its idle callback could not end anything then,
      // so the request is honoured here; one that arrives later is handled by the callback inside
      // gtk_main().
      if (pending_.quit) {
        loop_running_ = false;
        return pending_.quit_code;
      }
    }
    gtk_main();
    loop_running_ = false;
    // Done before the lock is taken: the callbacks it runs may call pick() or emit(), which lock
    // the same mutex.
    end_picks();
    std::lock_guard lock(pending_.mu);
    return pending_.quit ? pending_.quit_code : 0;
  }

  void quit(int code) override {
    std::lock_guard lock(pending_.mu);
    // The first code wins: quit(3) followed by quit(0) still makes run() return 3.
    if (!pending_.quit) {
      pending_.quit = true;
      pending_.quit_code = code;
    }
    schedule_locked();
  }

  void present() override {
    std::lock_guard lock(pending_.mu);
    pending_.present = true;
    schedule_locked();
  }

  void emit(const std::string& name, const std::string& payload_json) override {
    std::lock_guard lock(pending_.mu);
    // A later payload for the same name replaces one still waiting: two quick emits of "a" with 1
    // and then 2 deliver only 2. Different names come out in the map's sorted order, not in the
    // order they were emitted, so events suit state that may be overwritten and not steps that
    // must all arrive.
    pending_.events[name] = payload_json;
    schedule_locked();
  }

  void window_action(WindowAction action) override {
    // Before run() has built the window these actions do nothing.
    if (window_ == nullptr) return;
    GtkWindow* w = GTK_WINDOW(window_);
    switch (action) {
      case WindowAction::Minimize:
        gtk_window_iconify(w);
        break;
      case WindowAction::Maximize:
        gtk_window_maximize(w);
        break;
      case WindowAction::Unmaximize:
        gtk_window_unmaximize(w);
        break;
      case WindowAction::ToggleMaximize:
        if (gtk_window_is_maximized(w)) {
          gtk_window_unmaximize(w);
        } else {
          gtk_window_maximize(w);
        }
        break;
      case WindowAction::Close:
        // Marks the close as the page's own, so that on_delete(), reached through the delete
        // event, does not ask close_requested again.
        closing_ = true;
        gtk_window_close(w);
        break;
      case WindowAction::StartDragging: {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr) break;
        int x = 0;
        int y = 0;
        // There is no button event at hand here, so the drag starts from the pointer's present
        // position on the root window, as if button 1 were held.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
        break;
      }
    }
  }

  bool is_maximized() override { return window_ != nullptr && gtk_window_is_maximized(GTK_WINDOW(window_)); }

  void message_box(bool error, const std::string& title, const std::string& text) override {
    // The text is passed as an argument to "%s", so percent signs in it are shown as they are.
    // Without a window the dialog simply has no parent.
    GtkWidget* dialog =
        gtk_message_dialog_new(window_ != nullptr ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                               error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Blocks the caller but runs a nested main loop, so queued requests are still drained while
    // the box is open.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }

  void pick(PickRequest request, std::function<void(std::optional<std::string>)> done) override {
    // Only queues the dialog, so the call returns at once. done runs later on the main thread,
    // with a path, or with none when the dialog was cancelled or the loop ended first.
    std::lock_guard lock(pending_.mu);
    pending_.replies.push_back([this, request = std::move(request), done = std::move(done)]() mutable {
      open_pick(std::move(request), std::move(done));
    });
    schedule_locked();
  }

 private:
  // State of one open dialog. picks_ owns it, while the dialog's signal holds a bare pointer to
  // it.
  struct OpenPick {
    GtkShell* self = nullptr;
    GtkFileChooserNative* dialog = nullptr;
    std::function<void(std::optional<std::string>)> done;
  };

  // "fbx" -> "*.[fF][bB][xX]": the toolkit's patterns are case sensitive.
  static std::string any_case_pattern(const std::string& ext) {
    std::string out = "*.";
    for (char c : ext) {
      const char lo = static_cast<char>(g_ascii_tolower(c));
      const char up = static_cast<char>(g_ascii_toupper(c));
      // Letters become a two-letter set; digits and other bytes have no case and fall through, so
      // "3ds" gives "*.3[dD][sS]". Case is decided for ASCII only, independent of the locale.
      if (lo != up) {
        out += '[';
        out += lo;
        out += up;
        out += ']';
      } else if (c == '*' || c == '?' || c == '[' || c == ']') {
        // A wildcard character within brackets stands for itself, so an extension cannot widen the
        // filter.
        out += '[';
        out += c;
        out += ']';
      } else {
        out += c;
      }
    }
    return out;
  }

  void open_pick(PickRequest request, std::function<void(std::optional<std::string>)> done) {
    // Returns a reference that belongs to us, unlike a widget's floating one; finish_pick() gives
    // it back.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.empty() ? nullptr : request.title.c_str(), window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
        request.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    // A folder chooser gets no filter, since extensions have no meaning there.
    if (!request.folder) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, request.filter_name.c_str());
      for (const std::string& ext : request.extensions) {
        gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    auto open = std::make_unique<OpenPick>();
    open->self = this;
    open->dialog = dialog;
    open->done = std::move(done);
    // The heap object keeps its address when picks_ grows or when the unique_ptr moves into it, so
    // the pointer handed to the signal stays valid.
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkShell::on_pick_response), open.get());
    picks_.push_back(std::move(open));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  static void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<OpenPick*>(data);
    std::optional<std::string> path;
    // Any other response, such as cancelling or closing the dialog, leaves path empty and reports
    // no choice.
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        // Names that are not valid UTF-8 get replacement characters.
        gchar* shown = g_filename_display_name(name);
        path = std::string(shown);
        g_free(shown);
        g_free(name);
      }
    }
    open->self->finish_pick(open, std::move(path));
  }

  // Common end for an answered dialog and for one cut short by end_picks(). The entry leaves
  // picks_ before anything else happens, so a second call for it finds nothing and done runs at
  // most once; it is also what lets the loop in end_picks() come to an end.
  void finish_pick(OpenPick* open, std::optional<std::string> path) {
    std::unique_ptr<OpenPick> owned;
    for (auto it = picks_.begin(); it != picks_.end(); ++it) {
      if (it->get() == open) {
        owned = std::move(*it);
        picks_.erase(it);
        break;
      }
    }
    if (!owned) return;
    // Disconnected before the dialog is destroyed, so no late response can reach the state that is
    // about to be freed.
    g_signal_handlers_disconnect_by_data(owned->dialog, owned.get());
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(owned->dialog));
    g_object_unref(owned->dialog);
    // Called last, when the dialog is gone and the list is consistent, because the callback may
    // start another pick.
    if (owned->done) owned->done(std::move(path));
  }

  // Dialogs still open when the loop ends answer none.
  void end_picks() {
    while (!picks_.empty()) finish_pick(picks_.front().get(), std::nullopt);
  }

  void log(WindowLogLevel level, const std::string& text) {
    if (cb_.log) cb_.log(level, text);
  }

  // Caller holds pending_.mu.
  void schedule_locked() {
    // A callback already queued will also take what was just added, so a second one is not needed.
    if (pending_.scheduled) return;
    pending_.scheduled = true;
    // Adding an idle source is allowed from any thread and wakes the main loop. The default
    // priority, higher than the usual idle one, keeps requests from waiting behind redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::on_drain, this, nullptr);
  }

  // Takes all waiting work in one locked step and then acts on it unlocked, in a fixed order:
  // queued replies, bringing the window to the front, events, and the quit last, so that answers
  // and events taken in the same round are handed over before the loop ends.
  static gboolean on_drain(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    bool quit = false;
    bool present = false;
    std::map<std::string, std::string> events;
    std::deque<std::function<void()>> replies;
    {
      std::lock_guard lock(self->pending_.mu);
      // Cleared under the same lock that empties the queues. A request that arrives after this
      // block then schedules a new callback; if the flag were cleared later, it could be left
      // waiting with none.
      self->pending_.scheduled = false;
      // Read but not reset, because run() still needs it to choose the return value.
      quit = self->pending_.quit;
      present = std::exchange(self->pending_.present, false);
      events.swap(self->pending_.events);
      replies.swap(self->pending_.replies);
    }
    // Must run without the lock: a reply may open a dialog or lead to another emit(), and locking
    // the mutex twice on one thread is not allowed.
    for (auto& r : replies) r();
    if (present && self->window_ != nullptr) {
      gtk_window_deiconify(GTK_WINDOW(self->window_));
      gtk_window_present_with_time(GTK_WINDOW(self->window_), GDK_CURRENT_TIME);
    }
    // Events taken before the view exists are dropped, not kept for later.
    if (self->view_ != nullptr) {
      for (auto& [name, payload] : events) self->deliver(name, payload);
    }
    // Without a running loop there is nothing to stop; run() looks at the flag itself before it
    // enters one.
    if (quit && self->loop_running_ && gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
  }

  void deliver(const std::string& name, const std::string& payload) {
    if (!event_name_ok(name)) {
      log(WindowLogLevel::Warn, "event with an unusable name dropped");
      return;
    }
    // The name is quoted, but the payload is inserted as it stands and so must already be valid
    // JSON text. The leading test makes this a no-op in a document that has no bridge.
    const std::string script = "window.__plimo && window.__plimo.deliver(" + json_string(name) + ", " + payload + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void build_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, spec_.title.c_str());
    gtk_window_set_default_size(w, spec_.width, spec_.height);
    GdkGeometry hints{};
    hints.min_width = spec_.min_width;
    hints.min_height = spec_.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(w, spec_.decorations ? TRUE : FALSE);
    if (spec_.centred) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    set_icons();
    // Connected before the window is shown, since showing it is what realizes it.
    g_signal_connect(window_, "realize", G_CALLBACK(&GtkShell::on_realize), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = bridge_script(spec_.bridge_key, spec_.page_prefix);
    const std::string allow = spec_.page_prefix + "*";
    // The script is injected only at addresses that begin with the page prefix; bridge_script()
    // checks the same prefix again from within the page.
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // Connected before the handler is registered, so that no message can come in without a
    // receiver. The "plimo" detail must match the registered name and the one the bridge script
    // looks up.
    g_signal_connect(content, "script-message-with-reply-received::plimo", G_CALLBACK(&GtkShell::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "plimo", nullptr);

    // The context and the content manager can only be given at construction, hence g_object_new
    // with properties.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    // The view holds its own reference by now, so ours is released.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::on_terminated), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, spec_.start_uri.c_str());
    gtk_widget_show_all(window_);
  }

  void set_icons() {
    if (spec_.icon_svg.empty()) return;
    GList* list = nullptr;
    // Renders the SVG once for each size, so the desktop can pick a sharp image instead of scaling
    // one.
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
      // A loader decodes a single image, so each size needs a new one, and the size has to be set
      // before the first bytes are written.
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      gdk_pixbuf_loader_set_size(loader, size, size);
      GError* err = nullptr;
      // Closing is part of the decoding: only after a successful close is the image known to be
      // complete.
      const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(spec_.icon_svg.data()),
                                              spec_.icon_svg.size(), &err) &&
                      gdk_pixbuf_loader_close(loader, &err);
      if (ok) {
        GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf and is released below, so the list needs a reference of its
        // own.
        if (pix != nullptr) list = g_list_append(list, g_object_ref(pix));
      } else {
        if (err != nullptr) {
          log(WindowLogLevel::Warn, std::string("window icon not rendered: ") + err->message);
          g_error_free(err);
        }
        (void)gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
      // The same data would fail at the other sizes too, so one failure ends the loop with one
      // warning; sizes already rendered are still used.
      if (!ok) break;
    }
    if (list != nullptr) {
      gtk_window_set_icon_list(GTK_WINDOW(window_), list);
      // The window keeps its own references to the icons, so the list and those it holds are
      // released here.
      g_list_free_full(list, g_object_unref);
    }
  }

  static void on_realize(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    // A build with X11 support can still run on another display backend, so the window's kind is
    // checked at run time as well.
    if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
      gdk_x11_window_set_utf8_property(gdk_window, "_GTK_APPLICATION_ID", self->spec_.app_id.c_str());
    }
#else
    (void)widget;
    (void)self;
#endif
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Reads and clears the mark together, so it covers one close only and the next request from
    // the window manager is asked about again.
    const bool asked = std::exchange(self->closing_, false);
    // The log view shows these lines to the user: in Korean, as the program's own lines are.
    self->log(WindowLogLevel::Info,
              asked ? "창을 닫아요" : "창을 닫으라는 요청을 받았어요 (닫기 단추, Alt+F4, 작업 표시줄)");
    // A false answer from close_requested keeps the window open; without that callback the close
    // goes ahead. Returning TRUE stops GTK from destroying the window itself.
    if (!asked && self->cb_.close_requested && !self->cb_.close_requested()) return TRUE;
    // Only queues the end of the loop, and an exit code set by an earlier quit() stays in force.
    self->quit(0);
    // The window stays until the loop has ended; the program's exit path runs after that.
    return TRUE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
  }

  bool ours(const char* uri) const { return uri != nullptr && g_str_has_prefix(uri, spec_.page_prefix.c_str()); }

  static void open_outside(const char* uri, GtkWidget* parent) {
    // Only web addresses go to the desktop's handler; a mailto: or file: link is ignored.
    if (uri == nullptr || !(g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) return;
    GError* err = nullptr;
    if (!gtk_show_uri_on_window(parent != nullptr ? GTK_WINDOW(parent) : nullptr, uri, GDK_CURRENT_TIME, &err)) {
      if (err != nullptr) g_error_free(err);
    }
  }

  // Every frame's navigation passes here: only our own pages load in the view; a link the user
  // follows to the web opens in the browser; anything else is dropped.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // FALSE leaves the decision about a response to WebKit's default; the cast below would be
    // wrong for this type, which is no navigation decision.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // Only navigation within a frame is accepted. A new window is refused even for one of our own
    // pages, because there is no second view to show it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->ours(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Requires a real user gesture, so a script cannot open the browser by itself. The navigation
    // is refused in the view in either case.
    if (webkit_navigation_action_is_user_gesture(action) &&
        (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
         type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
      open_outside(uri, self->window_);
    }
    self->log(WindowLogLevel::Debug, std::string("navigation refused: ") + (uri != nullptr ? uri : ""));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Byte answers nobody fetched belong to the page that is gone.
    if (event == WEBKIT_LOAD_STARTED) self->byte_answers_.clear();
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Runs after every finished load of our own page, including the reload that follows a crash,
    // so the callback has to cope with being called again.
    if (self->ours(webkit_web_view_get_uri(view)) && self->cb_.page_loaded) self->cb_.page_loaded();
  }

  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    // Counted over the whole life of the shell and never reset: the first end of the web process
    // reloads the start page, and each later one is reported through web_failed without a reload,
    // which avoids an endless crash loop.
    ++self->terminations_;
    if (self->terminations_ == 1) {
      self->log(WindowLogLevel::Warn, std::string("WebKitGTK web process ") + why + "; reloading the page");
      webkit_web_view_load_uri(view, self->spec_.start_uri.c_str());
      return;
    }
    const std::string text = std::string("WebKitGTK 웹 프로세스가 다시 끝났어요 (") + why + ")";
    self->log(WindowLogLevel::Error, text);
    if (self->cb_.web_failed) self->cb_.web_failed(text);
  }

  // Gives an empty string when the property is missing or is not a string, without converting
  // other types, so a number sent as cmd does not become a command name.
  static std::string prop_text(JSCValue* obj, const char* name) {
    JSCValue* v = jsc_value_object_get_property(obj, name);
    std::string out;
    if (v != nullptr && jsc_value_is_string(v)) {
      char* s = jsc_value_to_string(v);
      out = s != nullptr ? s : "";
      g_free(s);
    }
    if (v != nullptr) g_object_unref(v);
    return out;
  }

  // Compares all bytes even after a difference, so the time taken does not tell where the first
  // one is; only the length is decided early.
  static bool same_key(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
  }

  // Entry point for the page's invoke(). It reads the fields, checks the page and the key, and
  // passes the command on with two ways to answer. Returning TRUE says that the reply is dealt
  // with, either at once with an error or later through one of the callbacks.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string name;
    std::string key;
    std::string args = "{}";
    if (message != nullptr && jsc_value_is_object(message)) {
      name = prop_text(message, "cmd");
      key = prop_text(message, "key");
      JSCValue* a = jsc_value_object_get_property(message, "args");
      if (a != nullptr) {
        // Undefined has no JSON form, so the default "{}" stays; null and other values are passed
        // on as their JSON text.
        if (!jsc_value_is_undefined(a)) {
          char* json = jsc_value_to_json(a, 0);
          if (json != nullptr) args = json;
          g_free(json);
        }
        g_object_unref(a);
      }
    }
    // Only our own top document holds the key; a message from any other content is refused
    // whatever the view's address reads.
    const bool top_ours = self->view_ != nullptr && self->ours(webkit_web_view_get_uri(self->view_));
    if (!top_ours || !same_key(key, self->spec_.bridge_key)) {
      self->log(WindowLogLevel::Warn, "command from content without the bridge key refused");
      const std::string text = "Command " + name + " not allowed by ACL";
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      return TRUE;
    }
    if (!self->cb_.command) {
      webkit_script_message_reply_return_error_message(reply, "no command handler");
      return TRUE;
    }
    JSCContext* js = jsc_value_get_context(message);
    // Both objects must outlive this handler, because the answer may come much later. The queued
    // answer releases each reference once, so the command has to be answered for them to be freed.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    // Shared by reply and reply_bytes and by their copies: the first answer counts and later ones
    // are ignored, so the page's promise is settled once and the references are not released
    // twice.
    auto state = std::make_shared<std::once_flag>();
    WindowCommand cmd;
    cmd.name = std::move(name);
    cmd.args_json = std::move(args);
    // May be called from another thread, as it only stores the answer under the lock; the script
    // objects are touched when the queue is drained. It captures the shell's bare pointer, so an
    // answer must be given while the shell still exists.
    cmd.reply = [self, js, reply, state](bool ok, std::string text) {
      std::call_once(*state, [&] {
        std::lock_guard lock(self->pending_.mu);
        self->pending_.replies.push_back([js, reply, ok, text = std::move(text)] {
          if (ok) {
            // The answer travels as its JSON text and the page's bridge parses it: a string
            // crosses to the web process much faster than the value tree it stands for.
            JSCValue* value = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
          } else {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
          }
          webkit_script_message_reply_unref(reply);
          g_object_unref(js);
        });
        self->schedule_locked();
      });
    };
    // Byte answers wait under a one-time address of our own scheme that the page's bridge fetches:
    // a script message's reply cannot carry an ArrayBuffer.
    cmd.reply_bytes = [self, js, reply, state](std::string bytes) {
      std::call_once(*state, [&] {
        std::lock_guard lock(self->pending_.mu);
        self->pending_.replies.push_back([self, js, reply, bytes = std::move(bytes)]() mutable {
          gchar* id = g_uuid_string_random();
          const std::string uri = self->spec_.page_prefix + kBytesPath + id;
          g_free(id);
          // Stored before the address is sent, so the page's fetch cannot come too early. This
          // runs on the main thread, as on_scheme() does, so the map needs no lock.
          self->byte_answers_[uri] = std::move(bytes);
          JSCValue* value = jsc_value_new_object(js, nullptr, nullptr);
          JSCValue* where = jsc_value_new_string(js, uri.c_str());
          // The bridge tells the two kinds of answer apart by type: a string is parsed as JSON,
          // while an object with this property is fetched.
          jsc_value_object_set_property(value, "bytes", where);
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(where);
          g_object_unref(value);
          webkit_script_message_reply_unref(reply);
          g_object_unref(js);
        });
        self->schedule_locked();
      });
    };
    self->cb_.command(std::move(cmd));
    return TRUE;
  }

  // Answers every request for our scheme. Waiting byte answers are looked up first and the serve
  // callback gets the rest; with neither, the default SchemeReply is sent.
  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SchemeReply answer;
    const std::string address = uri != nullptr ? uri : "";
    if (auto held = self->byte_answers_.find(address); held != self->byte_answers_.end()) {
      answer.status = 200;
      answer.content_type = "application/octet-stream";
      // Moved out and then erased, so a large answer is not copied and its address works once
      // only.
      answer.body = std::move(held->second);
      answer.headers.emplace_back("Cache-Control", "no-store");
      self->byte_answers_.erase(held);
    } else if (self->cb_.serve) {
      answer = self->cb_.serve(address);
    }
    // The body moves to the heap because WebKit may read the stream after this function has
    // returned. The GBytes points into the string and deletes it when the last reference goes.
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.content_type.empty())
      webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // These headers replace the response's own, so they carry the type as well.
    if (!answer.content_type.empty()) soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    for (const auto& [k, v] : answer.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // Takes ownership of the headers, so unlike the stream, the bytes and the response they are
    // not released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  WindowSpec spec_;
  WindowCallbacks cb_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Pending pending_;
  // Entries are removed by finish_pick() only, which end_picks() also uses for those still open.
  std::vector<std::unique_ptr<OpenPick>> picks_;     // main thread
  std::map<std::string, std::string> byte_answers_;  // main thread: address -> bytes, fetched once
  // Used on the main thread only, to keep on_drain() from ending a loop that is not ours, such as
  // that of a message box shown before run().
  bool loop_running_ = false;
  bool closing_ = false;  // main thread: the page's own close, asked already
  int terminations_ = 0;
};

}  // namespace
}  // namespace plimo::platform

// The module's single exported entry, with C linkage so that it can be looked up by its plain
// name. It returns 0 with a shell in *out that the caller then owns, 1 when no display could be
// opened, and 2 when the web context failed; in both failures *out is null and *error holds the
// text. spec and callbacks are copied, so they need not outlive the call, but none of the pointers
// may be null.
extern "C" __attribute__((visibility("default"))) int plimo_window_shell_open_v1(
    const plimo::platform::WindowSpec* spec, const plimo::platform::WindowCallbacks* callbacks,
    plimo::platform::WindowShell** out, std::string* error) {
  *out = nullptr;
  // The X11 window's name and class; must precede the toolkit's start.
  g_set_prgname(spec->wm_class.c_str());
  // Reports a missing display as a result, where plain gtk_init() would end the whole process.
  if (!gtk_init_check(nullptr, nullptr)) {
    *error = "no display";
    return 1;
  }
  // The toolkit's start sets the class from the program name, capitalised; ours is given as is.
  gdk_set_program_class(spec->wm_class.c_str());
  g_set_application_name(spec->title.c_str());
  auto shell = std::make_unique<plimo::platform::GtkShell>(*spec, *callbacks);
  // On failure the unique_ptr destroys the half-built shell, whose destructor copes with members
  // that are still null.
  if (!shell->init(error)) return 2;
  *out = shell.release();
  return 0;
}
