#include "shell/gtk/gtk_window.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "common/json_read.h"
#include "common/text.h"
#include "shell/clipboard_picture.h"
#include "shell/config/product.h"
#include "shell/gtk/gobject_ptr.h"

namespace quorvel::shell::gtk {

namespace {

constexpr const char* kChannel = "quorvel";  // the script message channel of the page API

// Gives an opaque window its page's background colour as its own: the toolkit paints it
// wherever the view has not drawn yet, which is the whole window until the page's first
// frame (the theme's grey otherwise).
void set_window_background(GtkWidget* window, const std::array<std::uint8_t, 4>& rgba) {
  const std::string css = "window { background-color: rgb(" + std::to_string(rgba[0]) + ", " + std::to_string(rgba[1]) +
                          ", " + std::to_string(rgba[2]) + "); background-image: none; }";
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  if (!gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr)) return;
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The MIME type of a packaged file, by its extension.
const char* mime_of(std::string_view path) {
  static const std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html"}, {".css", "text/css"},
      {".js", "text/javascript"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".json", "application/json"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// A task handed to the GTK main loop.
struct Posted {
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  try {
    posted->task();
  } catch (...) {
    // A task's failure must not end the main loop.
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

class GtkWindowLayer;

// A secret of this run that the page API sends with every call (32 hex digits).
std::string random_call_key() {
  std::random_device device;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    key += part;
  }
  return key;
}

// The page API script with the run's key in place of its placeholder.
std::string with_call_key(std::string script, const std::string& key) {
  static constexpr std::string_view kPlaceholder = "__QUORVEL_CALL_KEY__";
  for (auto at = script.find(kPlaceholder); at != std::string::npos; at = script.find(kPlaceholder, at + key.size()))
    script.replace(at, kPlaceholder.size(), key);
  return script;
}

struct ClipboardRead;

// One shell window: its toplevel, its web view and its content manager.
struct Win {
  GtkWindowLayer* layer = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  bool minimized = false;
  std::string last_page;  // the last address the window's rules let its main frame show
  std::optional<std::chrono::steady_clock::time_point> paste_key;  // the user's last paste keystroke in the page
  std::weak_ptr<ClipboardRead> reading;                            // the clipboard read in flight for the page
  GtkClipboard* clipboard = nullptr;                               // the display's clipboard, watched for a new owner
  gulong owner_watch = 0;
};

// True for the keys that paste (Ctrl+V, also with Shift, and Shift+Insert). The V is also
// found by its place on the keyboard, for layouts whose own letters come first.
bool is_paste_key(const GdkEventKey* event) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods == GDK_SHIFT_MASK) return event->keyval == GDK_KEY_Insert || event->keyval == GDK_KEY_KP_Insert;
  if ((mods & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK) return false;
  if (gdk_keyval_to_lower(event->keyval) == GDK_KEY_v) return true;
  guint first_group = 0;
  GdkKeymap* keymap = event->window ? gdk_keymap_get_for_display(gdk_window_get_display(event->window)) : nullptr;
  return keymap &&
         gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(0), 0, &first_group,
                                             nullptr, nullptr, nullptr) &&
         gdk_keyval_to_lower(first_group) == GDK_KEY_v;
}

// The default seat's pointer or keyboard (`pick`), or null when the display has no seat.
GdkDevice* seat_device(GdkDisplay* display, GdkDevice* (*pick)(GdkSeat*)) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  return seat ? pick(seat) : nullptr;
}

// Delivers a press and its release to `target` as if `device` sent them (tests click and type
// this way); `fill` sets the fields of the event's own kind.
void deliver_press_and_release(GdkWindow* target, GdkDevice* device, GdkEventType press, GdkEventType release,
                               const std::function<void(GdkEvent*)>& fill) {
  for (GdkEventType type : {press, release}) {
    GdkEvent* event = gdk_event_new(type);
    event->any.window = GDK_WINDOW(g_object_ref(target));
    event->any.send_event = TRUE;
    fill(event);
    if (device) gdk_event_set_device(event, device);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// One read of the clipboard for a paste: its text and its picture, each asked for when the
// clipboard offers it; settled once, when both answered or by its clock. The pastes of a held
// key that come while it is in flight share it (`done` holds each one's answer).
struct ClipboardRead {
  std::vector<std::function<void(ClipboardPaste)>> done;
  ClipboardPaste found;
  int pending = 0;  // requests not answered yet
  bool settled = false;
  guint timer = 0;
  std::vector<GdkAtom> pictures;  // the picture targets offered, in the order they are tried
  GdkScreen* screen = nullptr;    // where the requestor windows of the picture are made

  void settle(ClipboardPaste paste) {
    if (settled) return;
    settled = true;
    if (timer) g_source_remove(timer);
    timer = 0;
    for (std::size_t i = 0; i + 1 < done.size(); ++i) done[i](paste);
    done.back()(std::move(paste));
  }
  void answered() {
    if (--pending <= 0) settle(std::move(found));
  }
  void picture(ClipboardPaste::Outcome outcome, std::vector<std::uint8_t> png = {}) {
    found.outcome = outcome;
    found.png = std::move(png);
    answered();
  }
};
using ReadRef = std::shared_ptr<ClipboardRead>;

// The read a toolkit callback carries: one reference per pending request, freed in its
// callback. Null once the read settled: a late answer has nothing left to do.
ReadRef take_read(gpointer data) {
  std::unique_ptr<ReadRef> held(static_cast<ReadRef*>(data));
  return (*held)->settled ? nullptr : *held;
}

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
  const ReadRef read = take_read(data);
  if (!read) return;
  if (text) {
    const std::string_view whole(text);
    read->found.text = std::string(whole.substr(0, utf8_cut(whole, kClipboardTextBytes)));
  }
  read->answered();
}

// A picture's bytes decoded by the toolkit, or why not: its header promises too many pixels
// (nothing more is decoded then), or the decoder failed. The decoder is fed in pieces so a
// picture too large is left once its header is read.
struct Decoded {
  GObjectPtr<GdkPixbuf> pixbuf;
  bool too_many_pixels = false;
};
Decoded decode_picture(std::string_view bytes) {
  Decoded decoded;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, gint width, gint height, gpointer data) {
                     *static_cast<bool*>(data) =
                         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kClipboardPicturePixels;
                   }),
                   &decoded.too_many_pixels);
  constexpr std::size_t kPiece = 64 * 1024;
  bool sound = true;
  for (std::size_t at = 0; sound && !decoded.too_many_pixels && at < bytes.size(); at += kPiece) {
    const std::string_view piece = bytes.substr(at, kPiece);
    sound = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(piece.data()), piece.size(), nullptr);
  }
  // Closed in every case, as the loader asks; its verdict counts only for a picture fed whole.
  GError* error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
  if (error) g_error_free(error);
  if (sound && closed && !decoded.too_many_pixels) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) decoded.pixbuf = GObjectPtr<GdkPixbuf>::borrow(pixbuf);
  }
  return decoded;
}

// What a picture target's bytes give: a picture (`png`), a refusal, or nothing any decoder
// takes (`next`: the read goes on to the next target). A PNG is handed on as written (its own
// colour profile and all), any other picture the toolkit decodes is encoded as PNG; a picture
// cut short (a transfer in pieces that ended early) is refused, never shown in part.
struct PictureVerdict {
  ClipboardPaste::Outcome outcome = ClipboardPaste::Outcome::Unreadable;
  std::vector<std::uint8_t> png;
  bool next = false;
};
PictureVerdict judge_picture(std::string_view picture) {
  using Outcome = ClipboardPaste::Outcome;
  static constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
  const bool png = picture.starts_with(kPngSignature);
  if (png && picture.size() > kClipboardPictureBytes) return {.outcome = Outcome::TooLarge, .png = {}, .next = false};
  if (!picture_bytes_whole(picture)) return {.outcome = Outcome::Incomplete, .png = {}, .next = false};
  const Decoded decoded = decode_picture(picture);
  if (decoded.too_many_pixels) return {.outcome = Outcome::TooManyPixels, .png = {}, .next = false};
  if (!decoded.pixbuf) return {.outcome = Outcome::Unreadable, .png = {}, .next = true};
  PictureVerdict verdict{.outcome = Outcome::Picture, .png = {}, .next = false};
  if (png) {
    verdict.png.assign(picture.begin(), picture.end());
    return verdict;
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(decoded.pixbuf.get(), &buffer, &size, "png", &error, nullptr)) {
    if (error) g_error_free(error);
    return {.outcome = Outcome::Unreadable, .png = {}, .next = false};
  }
  std::unique_ptr<gchar, GCharsDeleter> held(buffer);
  if (size > kClipboardPictureBytes) return {.outcome = Outcome::TooLarge, .png = {}, .next = false};
  verdict.png.assign(buffer, buffer + size);
  return verdict;
}

void request_clipboard_picture(const ReadRef& read);

// How long a picture's transfer may run: one still going by then (its read long answered by its
// clock) sends for nothing, and its requestor window goes.
constexpr std::chrono::milliseconds kClipboardTransferLimit{30000};
// More than any one piece a display sends (its largest request).
constexpr gulong kLargestPiece = 1ul << 30;

// Destroys a widget once the toolkit is done with the event at hand (a reference held till then).
void destroy_soon(GtkWidget* widget) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer data) -> gboolean { gtk_widget_destroy(GTK_WIDGET(data)); return G_SOURCE_REMOVE; },
      g_object_ref(widget), g_object_unref);
}

// A picture target's transfer, on a requestor window of its own. The pieces of a transfer in
// pieces are counted as they arrive: past kClipboardPictureBytes the read is answered at once,
// and the rest is taken and dropped, so that its owner can end the transfer while the shell
// holds no more of it. The window goes once the answer came, or at kClipboardTransferLimit.
struct Requestor {
  ReadRef read;
  GtkWidget* widget = nullptr;
  std::size_t received = 0;  // bytes of the pieces so far
  bool dropping = false;     // past the cap: each piece is taken and dropped
  guint limit = 0;           // the clock that ends the transfer
};

// A property of a requestor window set: the next piece of a transfer in pieces (or its answer
// in one). Runs before the toolkit's own handler, which gathers the piece unless this one took it.
gboolean on_requestor_piece(GtkWidget* widget, GdkEventProperty* event, gpointer data) {
  auto* held = static_cast<Requestor*>(data);
  if (event->state != GDK_PROPERTY_NEW_VALUE || event->atom != gdk_atom_intern_static_string("GDK_SELECTION"))
    return FALSE;
  const auto piece = [&](bool take) {
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* bytes = nullptr;
    const bool found = gdk_property_get(gtk_widget_get_window(widget), event->atom, GDK_NONE, 0, kLargestPiece, take,
                                        &type, &format, &length, &bytes);
    g_free(bytes);
    return found && type != GDK_NONE ? static_cast<std::size_t>(std::max(length, 0)) : 0;
  };
  if (!held->dropping) {
    held->received += piece(false);
    if (held->received <= kClipboardPictureBytes) return FALSE;
    held->dropping = true;
    if (!held->read->settled) held->read->picture(ClipboardPaste::Outcome::TooLarge);
  }
  // Deleting the piece asks its owner for the next; the empty one ends the transfer.
  if (piece(true) == 0) destroy_soon(widget);
  return TRUE;
}

// A picture target's answer: judged on a thread of its own (a large picture takes a while to
// decode, and the windows stay responsive meanwhile), the verdict handed back to the UI thread.
void on_clipboard_picture(GtkWidget* requestor, GtkSelectionData* selection, guint, gpointer data) {
  // The requestor answers once.
  destroy_soon(requestor);
  const auto* held = static_cast<Requestor*>(data);
  const ReadRef read = held->read;
  if (read->settled || held->dropping) return;
  const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
  const guchar* bytes = selection ? gtk_selection_data_get_data(selection) : nullptr;
  if (!bytes || length <= 0) return request_clipboard_picture(read);
  struct Judged {
    ReadRef read;
    PictureVerdict verdict;
  };
  auto* judged = new Judged{.read = read, .verdict = {}};
  std::thread([judged, picture = std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))] {
    judged->verdict = judge_picture(picture);
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<Judged> done(static_cast<Judged*>(data));
          const ReadRef& read = done->read;
          if (read->settled) return G_SOURCE_REMOVE;
          if (done->verdict.next) {
            request_clipboard_picture(read);
          } else {
            read->picture(done->verdict.outcome, std::move(done->verdict.png));
          }
          return G_SOURCE_REMOVE;
        },
        judged);
  }).detach();
}

// Asks for the next picture target the clipboard offers (none left: no picture was readable)
// from a requestor window of this request's own. The toolkit's clipboard asks from one window
// shared by all its reads (the web view's too), and there a transfer in pieces that followed an
// earlier one came back broken or not at all, its owner left waiting for the rest. On a window
// of its own the transfer runs to its end, also after the read settled by its clock.
void request_clipboard_picture(const ReadRef& read) {
  if (read->pictures.empty()) return read->picture(ClipboardPaste::Outcome::Unreadable);
  const GdkAtom target = read->pictures.front();
  read->pictures.erase(read->pictures.begin());
  GtkWidget* requestor = gtk_invisible_new_for_screen(read->screen);
  auto* held = new Requestor{.read = read, .widget = requestor, .received = 0, .dropping = false, .limit = 0};
  g_object_set_data_full(G_OBJECT(requestor), "quorvel-requestor", held, [](gpointer data) {
    delete static_cast<Requestor*>(data);
  });
  g_signal_connect(requestor, "selection-received", G_CALLBACK(on_clipboard_picture), held);
  g_signal_connect(requestor, "property-notify-event", G_CALLBACK(on_requestor_piece), held);
  g_signal_connect(requestor, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* gone = static_cast<Requestor*>(data);
                     if (gone->limit) g_source_remove(gone->limit);
                     gone->limit = 0;
                   }),
                   held);
  held->limit = g_timeout_add(static_cast<guint>(kClipboardTransferLimit.count()), [](gpointer data) -> gboolean {
    auto* late = static_cast<Requestor*>(data);
    late->limit = 0;  // this source ends as it returns
    gtk_widget_destroy(late->widget);
    return G_SOURCE_REMOVE;
  }, held);
  if (!gtk_selection_convert(requestor, GDK_SELECTION_CLIPBOARD, target, GDK_CURRENT_TIME)) {
    gtk_widget_destroy(requestor);
    request_clipboard_picture(read);
  }
}

// The picture targets among those offered: PNG, JPEG, GIF and BMP first (the toolkit's own
// order), then any other the toolkit's decoders take.
std::vector<GdkAtom> picture_targets(GdkAtom* atoms, gint count) {
  std::vector<GdkAtom> found;
  for (const char* name : {"image/png", "image/jpeg", "image/gif", "image/bmp"}) {
    const GdkAtom atom = gdk_atom_intern_static_string(name);
    if (std::find(atoms, atoms + count, atom) != atoms + count) found.push_back(atom);
  }
  for (gint i = 0; i < count; ++i) {
    if (std::find(found.begin(), found.end(), atoms[i]) == found.end() && gtk_targets_include_image(&atoms[i], 1, FALSE))
      found.push_back(atoms[i]);
  }
  return found;
}

void on_clipboard_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
  const ReadRef read = take_read(data);
  if (!read) return;
  const bool text = atoms && count > 0 && gtk_targets_include_text(atoms, count);
  if (atoms && count > 0) read->pictures = picture_targets(atoms, count);
  const bool image = !read->pictures.empty();
  read->pending = (text ? 1 : 0) + (image ? 1 : 0);
  if (read->pending == 0) return read->settle(std::move(read->found));
  if (text) gtk_clipboard_request_text(clipboard, on_clipboard_text, new ReadRef(read));
  if (image) request_clipboard_picture(read);
}

// One download of a window's page, from its start to its end.
struct Transfer {
  std::string label;  // the window whose page started it
  DownloadStart start;
  GObjectPtr<WebKitDownload> download;
  std::optional<DownloadTarget> target;
  std::optional<DownloadEnd::Outcome> failure;  // how it failed, once known
  std::string detail;
};

// What a download's signals need to find their transfer again (freed with the signal).
struct TransferRef {
  GtkWindowLayer* layer;
  std::uint64_t id;
};

class GtkWindowLayer final : public WindowLayer {
 public:
  ~GtkWindowLayer() override = default;

  void page_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_destroyed(Win* w);
  gboolean on_policy(Win* w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_download(WebKitDownload* download);
  gboolean on_decide_destination(std::uint64_t id, const gchar* suggested);
  void on_download_failed(std::uint64_t id, const GError* error);
  void on_download_finished(std::uint64_t id);
  void serve(WebKitURISchemeRequest* request);
  WindowEvents events(const std::string& label) const { return events_of(label); }

 protected:
  std::string do_framework_text() const override {
    return "WebKitGTK " + std::to_string(webkit_get_major_version());
  }
  void do_set_app_id(std::string_view id) override { g_set_prgname(std::string(id).c_str()); }
  std::optional<std::string> do_init() override;
  int do_run(const std::function<bool()>& setup, const std::function<void()>& on_exit) override;
  void do_exit(int code) override;
  void do_post(std::function<void()> task) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(task)}, free_posted);
  }
  bool do_on_ui_thread() const override { return ui_thread_ == std::this_thread::get_id(); }
  bool do_create_window(const WindowSpec& spec) override;
  bool do_has_window(const std::string& label) const override { return find(label) != nullptr; }
  void do_show(const std::string& label) override;
  void do_hide(const std::string& label) override {
    if (Win* w = find(label)) gtk_widget_hide(w->window);
  }
  void do_focus(const std::string& label) override {
    if (Win* w = find(label)) gtk_window_present(GTK_WINDOW(w->window));
  }
  void do_set_minimized(const std::string& label, bool minimized) override;
  void do_close(const std::string& label) override {
    if (Win* w = find(label)) gtk_window_close(GTK_WINDOW(w->window));
  }
  void do_destroy(const std::string& label) override {
    if (Win* w = find(label)) gtk_widget_destroy(w->window);
  }
  void do_set_title(const std::string& label, const std::string& title) override {
    if (Win* w = find(label)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  }
  bool do_navigate(const std::string& label, const std::string& url) override {
    Win* w = find(label);
    if (!w) return false;
    webkit_web_view_load_uri(w->view, url.c_str());
    return true;
  }
  bool do_eval(const std::string& label, const std::string& script) override {
    Win* w = find(label);
    if (!w) return false;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return true;
  }
  bool do_emit(const std::string& label, const std::string& event, const nlohmann::json& payload) override {
    const std::string script = "window.__QUORVEL__&&window.__QUORVEL__.event.__deliver(" + nlohmann::json(event).dump() +
                               "," + payload.dump() + ")";
    return do_eval(label, script);
  }
  std::optional<std::string> do_current_url(const std::string& label) const override {
    Win* w = find(label);
    if (!w) return std::nullopt;
    const gchar* uri = webkit_web_view_get_uri(w->view);
    if (!uri) return std::nullopt;
    return std::string(uri);
  }
  void do_start_drag(const std::string& label) override;
  std::optional<WindowState> do_window_state(const std::string& label) const override;
  void do_snapshot(const std::string& label, const std::filesystem::path& png, std::function<void(bool)> done) override;
  void do_picture(const std::string& label, const std::filesystem::path& png, std::function<void(bool)> done) override;
  void do_confirm(const ConfirmSpec& spec, std::function<void(bool)> answer) override;
  void do_click(const std::string& label, int button, int x, int y) override;
  bool do_key(const std::string& label, const std::string& accelerator) override;
  void do_clipboard_paste(const std::string& label, std::function<void(ClipboardPaste)> done) override;
  std::optional<std::string> do_dialog_parent(const std::string& label) const override {
    Win* w = find(label);
    GdkWindow* native = w ? gtk_widget_get_window(w->window) : nullptr;
    // Only an X11 window has an id another process can name; Wayland keeps its windows private.
    if (!native || !GDK_IS_X11_DISPLAY(gdk_window_get_display(native))) return std::nullopt;
    return std::to_string(gdk_x11_window_get_xid(native));
  }

 private:
  Win* find(const std::string& label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  WebKitWebContext* context_for(const std::filesystem::path& data_dir);

  std::thread::id ui_thread_ = std::this_thread::get_id();
  std::atomic<int> exit_code_{0};
  const std::string call_key_ = random_call_key();
  // Carries out the window's decision on a download (UI thread).
  void settle_download(std::uint64_t id, std::optional<DownloadTarget> target);

  std::map<std::string, std::unique_ptr<Win>> windows_;
  std::map<std::filesystem::path, GObjectPtr<WebKitWebContext>> contexts_;
  std::map<std::uint64_t, Transfer> transfers_;
  std::uint64_t next_transfer_ = 1;
};

// ---- signal trampolines (C callbacks) ----

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->layer->page_message(w, value, reply);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Win*>(data);
  const gchar* raw = webkit_web_view_get_uri(view);
  const std::string uri = raw ? raw : "";
  const WindowEvents handlers = w->layer->events(w->label);
  // The navigation policy lets about: documents through because it cannot tell a sub-frame
  // from the main frame; these signals are the main frame's own, so the window's rules apply.
  if (uri.starts_with("about:") && handlers.navigation && handlers.navigation(uri) != Navigation::Allow) {
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
      webkit_web_view_stop_loading(view);
    } else if (!w->last_page.empty()) {
      // Already in place: the window goes back to the last page it may show.
      webkit_web_view_load_uri(view, w->last_page.c_str());
    }
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) w->last_page = uri;
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (auto handler = handlers.page_loaded) handler(uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Win*>(data);
  return w->layer->on_policy(w, decision, type);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The web view's own menu (Back, Forward, Stop, Reload) never shows; a page that wants a
// menu handles the click itself, and then this is not even asked.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (auto handler = w->layer->events(w->label).close_requested) return handler() ? TRUE : FALSE;
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->layer->on_destroyed(w);
}

// Notes the user's paste keys before the page sees them: the clipboard is read for a page
// only right after one, as a browser hands it over only in a paste.
gboolean on_view_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (is_paste_key(event)) static_cast<Win*>(data)->paste_key = std::chrono::steady_clock::now();
  return FALSE;
}

// What another program copies after a paste key is not what the user pasted: the key lapses.
void on_clipboard_owner_change(GtkClipboard*, GdkEvent*, gpointer data) { static_cast<Win*>(data)->paste_key.reset(); }

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Win*>(data)->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkWindowLayer*>(data)->serve(request);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  static_cast<GtkWindowLayer*>(data)->on_download(download);
}

gboolean on_download_destination(WebKitDownload*, gchar* suggested, gpointer data) {
  const auto* ref = static_cast<TransferRef*>(data);
  return ref->layer->on_decide_destination(ref->id, suggested);
}

void on_download_failed_cb(WebKitDownload*, GError* error, gpointer data) {
  const auto* ref = static_cast<TransferRef*>(data);
  ref->layer->on_download_failed(ref->id, error);
}

void on_download_finished_cb(WebKitDownload*, gpointer data) {
  const auto* ref = static_cast<TransferRef*>(data);
  ref->layer->on_download_finished(ref->id);
}

void free_transfer_ref(gpointer data, GClosure*) { delete static_cast<TransferRef*>(data); }

// ---- the layer ----

std::optional<std::string> GtkWindowLayer::do_init() {
  ui_thread_ = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return "无法连接图形界面（显示器不可用）";
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  return std::nullopt;
}

int GtkWindowLayer::do_run(const std::function<bool()>& setup, const std::function<void()>& on_exit) {
  ui_thread_ = std::this_thread::get_id();
  if (auto icon = resources().icon_png) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    if (gdk_pixbuf_loader_write(loader.get(), icon->data(), icon->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_window_set_default_icon(pixbuf);
    }
  }
  if (!setup()) return 1;
  gtk_main();
  on_exit();
  // Windows left at the end go with the loop.
  while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
  return exit_code_.load();
}

void GtkWindowLayer::do_exit(int code) {
  exit_code_ = code;
  g_idle_add_full(G_PRIORITY_HIGH, [](gpointer) -> gboolean {
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
}

WebKitWebContext* GtkWindowLayer::context_for(const std::filesystem::path& data_dir) {
  if (auto it = contexts_.find(data_dir); it != contexts_.end()) return it->second.get();
  const std::string data = data_dir.string();
  const std::string cache = (data_dir / "cache").string();
  GObjectPtr<WebKitWebsiteDataManager> manager(
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                         cache.c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));
  const char* scheme = config::kPackagedScheme.data();
  webkit_web_context_register_uri_scheme(context.get(), scheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), this);
  WebKitWebContext* raw = context.get();
  contexts_[data_dir] = std::move(context);
  return raw;
}

bool GtkWindowLayer::do_create_window(const WindowSpec& spec) {
  if (find(spec.label)) return false;
  auto w = std::make_unique<Win>();
  w->layer = this;
  w->label = spec.label;
  w->content = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
  const PageResources res = resources();
  auto add_script = [&](const std::string& source) {
    if (source.empty()) return;
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content.get(), script);
    webkit_user_script_unref(script);
  };
  add_script(with_call_key(res.page_api_script, call_key_));
  add_script(spec.init_script);
  g_signal_connect(w->content.get(), (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), kChannel, nullptr);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(spec.data_dir),
                                         "user-content-manager", w->content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Page console lines on standard output, for test runs that read them.
  if (const char* console = std::getenv("QUORVEL_WEBVIEW_CONSOLE"); console && *console == '1')
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  const GdkRGBA background{spec.background[0] / 255.0, spec.background[1] / 255.0, spec.background[2] / 255.0,
                           spec.background[3] / 255.0};
  webkit_web_view_set_background_color(w->view, &background);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_default_size(win, spec.width, spec.height);
  if (!spec.resizable) gtk_widget_set_size_request(w->window, spec.width, spec.height);
  gtk_window_set_resizable(win, spec.resizable);
  gtk_window_set_decorated(win, spec.decorations);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (!spec.maximizable) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
  if (spec.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (spec.transparent) {
    // Transparent only where a compositor can blend it; otherwise the page's own dark edges show.
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual && gdk_screen_is_composited(screen))
      gtk_widget_set_visual(w->window, visual);
    gtk_widget_set_app_paintable(w->window, TRUE);
  } else {
    set_window_background(w->window, spec.background);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w.get());
  g_signal_connect(w->view, "key-press-event", G_CALLBACK(on_view_key_press), w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());
  w->clipboard = gtk_widget_get_clipboard(GTK_WIDGET(w->view), GDK_SELECTION_CLIPBOARD);
  w->owner_watch = g_signal_connect(w->clipboard, "owner-change", G_CALLBACK(on_clipboard_owner_change), w.get());

  Win* raw = w.get();
  windows_[spec.label] = std::move(w);
  webkit_web_view_load_uri(raw->view, spec.url.c_str());
  if (spec.visible) gtk_widget_show(raw->window);
  return true;
}

void GtkWindowLayer::on_destroyed(Win* w) {
  const std::string label = w->label;
  if (w->owner_watch) g_signal_handler_disconnect(w->clipboard, w->owner_watch);
  w->owner_watch = 0;
  auto node = windows_.extract(label);
  if (auto handler = events_of(label).destroyed) handler();
  forget_window(label);
  // The record is freed after the toolkit finished with its signal handlers.
  if (!node.empty()) {
    auto* held = node.mapped().release();
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer p) -> gboolean {
      delete static_cast<Win*>(p);
      return G_SOURCE_REMOVE;
    }, held, nullptr);
  }
}

void GtkWindowLayer::do_show(const std::string& label) {
  Win* w = find(label);
  if (!w) return;
  gtk_widget_show(w->window);
}

void GtkWindowLayer::do_set_minimized(const std::string& label, bool minimized) {
  Win* w = find(label);
  if (!w) return;
  if (minimized) {
    gtk_window_iconify(GTK_WINDOW(w->window));
  } else {
    gtk_window_deiconify(GTK_WINDOW(w->window));
  }
  // Without a window manager no state event comes back; keep what was asked.
  w->minimized = minimized;
}

std::optional<WindowState> GtkWindowLayer::do_window_state(const std::string& label) const {
  Win* w = find(label);
  if (!w) return std::nullopt;
  const gchar* uri = webkit_web_view_get_uri(w->view);
  const gchar* title = gtk_window_get_title(GTK_WINDOW(w->window));
  // A pop-up menu is its own toplevel; it counts for this window when attached to its widgets.
  bool menu = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it; it = it->next) {
    GtkWidget* top = GTK_WIDGET(it->data);
    GtkWidget* child = GTK_IS_BIN(top) ? gtk_bin_get_child(GTK_BIN(top)) : nullptr;
    if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(top)) continue;
    GtkWidget* attached = gtk_menu_get_attach_widget(GTK_MENU(child));
    if (!attached || gtk_widget_get_toplevel(attached) == w->window) menu = true;
  }
  g_list_free(tops);
  return WindowState{static_cast<bool>(gtk_widget_get_visible(w->window)), w->minimized, title ? title : "",
                     uri ? uri : "", menu};
}

void GtkWindowLayer::do_click(const std::string& label, int button, int x, int y) {
  Win* w = find(label);
  GdkWindow* target = w ? gtk_widget_get_window(GTK_WIDGET(w->view)) : nullptr;
  if (!target) return;
  GdkDevice* pointer = seat_device(gdk_window_get_display(target), gdk_seat_get_pointer);
  deliver_press_and_release(target, pointer, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE, [&](GdkEvent* event) {
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = static_cast<guint>(button);
  });
}

bool GtkWindowLayer::do_key(const std::string& label, const std::string& accelerator) {
  Win* w = find(label);
  GdkWindow* target = w ? gtk_widget_get_window(GTK_WIDGET(w->view)) : nullptr;
  guint keyval = 0;
  GdkModifierType mods = GdkModifierType(0);
  gtk_accelerator_parse(accelerator.c_str(), &keyval, &mods);
  if (!target || keyval == 0) return false;
  GdkDisplay* display = gdk_window_get_display(target);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) || count == 0) {
    g_free(keys);
    return false;
  }
  const GdkKeymapKey place = keys[0];
  g_free(keys);
  // Keys go to the window's focus widget, which the view is once the user clicked into it.
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  GdkDevice* keyboard = seat_device(display, gdk_seat_get_keyboard);
  deliver_press_and_release(target, keyboard, GDK_KEY_PRESS, GDK_KEY_RELEASE, [&](GdkEvent* event) {
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = mods;
    event->key.keyval = keyval;
    event->key.hardware_keycode = static_cast<guint16>(place.keycode);
    event->key.group = static_cast<guint8>(place.group);
  });
  return true;
}

void GtkWindowLayer::do_clipboard_paste(const std::string& label, std::function<void(ClipboardPaste)> done) {
  Win* w = find(label);
  const auto now = std::chrono::steady_clock::now();
  if (!w || !w->paste_key || now - *w->paste_key > kPasteKeyWindow)
    return done(ClipboardPaste{.outcome = ClipboardPaste::Outcome::NoPaste, .png = {}, .text = std::nullopt});
  // One read per paste key: a page script gets nothing more of the clipboard, nor what is
  // copied later, until the user pastes again.
  w->paste_key.reset();
  // A key held down pastes again and again: a read in flight answers those pastes too, rather
  // than another transfer from the same owner for each.
  if (const ReadRef reading = w->reading.lock(); reading && !reading->settled) {
    reading->done.push_back(std::move(done));
    return;
  }
  auto read = std::make_shared<ClipboardRead>();
  read->done.push_back(std::move(done));
  w->reading = read;
  read->screen = gtk_widget_get_screen(GTK_WIDGET(w->view));
  read->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kClipboardWait.count()),
      [](gpointer data) -> gboolean {
        ClipboardRead& held = **static_cast<ReadRef*>(data);
        held.timer = 0;  // this source ends as it returns
        held.settle(ClipboardPaste{.outcome = ClipboardPaste::Outcome::TimedOut, .png = {}, .text = std::nullopt});
        return G_SOURCE_REMOVE;
      },
      new ReadRef(read), [](gpointer data) { delete static_cast<ReadRef*>(data); });
  GtkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(w->view), GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(clipboard, on_clipboard_targets, new ReadRef(read));
}

void GtkWindowLayer::do_start_drag(const std::string& label) {
  Win* w = find(label);
  if (!w) return;
  GdkDevice* pointer = seat_device(gtk_widget_get_display(w->window), gdk_seat_get_pointer);
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
}

void GtkWindowLayer::do_snapshot(const std::string& label, const std::filesystem::path& png,
                                 std::function<void(bool)> done) {
  Win* w = find(label);
  if (!w) return done(false);
  struct Job {
    std::string path;
    std::function<void(bool)> done;
  };
  auto* job = new Job{png.string(), std::move(done)};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        bool saved = false;
        if (surface) {
          saved = cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        job->done(saved);
      },
      job);
}

void GtkWindowLayer::do_picture(const std::string& label, const std::filesystem::path& png,
                                std::function<void(bool)> done) {
  Win* w = find(label);
  if (!w || !gtk_widget_get_mapped(w->window)) return done(false);
  const int width = gtk_widget_get_allocated_width(w->window);
  const int height = gtk_widget_get_allocated_height(w->window);
  if (width < 2 || height < 2) return done(false);  // not laid out yet
  // Drawn as the toolkit draws it on screen: the window's background, then the view, which
  // paints nothing before the page's first frame.
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height), &cairo_surface_destroy);
  {
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), &cairo_destroy);
    gtk_widget_draw(w->window, cr.get());
  }
  done(cairo_surface_write_to_png(surface.get(), png.string().c_str()) == CAIRO_STATUS_SUCCESS);
}

void GtkWindowLayer::do_confirm(const ConfirmSpec& spec, std::function<void(bool)> answer) {
  Win* parent = find(spec.parent);
  GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent->window) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", spec.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), spec.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  auto* held = new std::function<void(bool)>(std::move(answer));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        (*static_cast<std::function<void(bool)>*>(data))(response == GTK_RESPONSE_ACCEPT);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

void GtkWindowLayer::page_message(Win* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto held_reply = std::shared_ptr<WebKitScriptMessageReply>(webkit_script_message_reply_ref(reply),
                                                              webkit_script_message_reply_unref);
  auto context = GObjectPtr<JSCContext>::borrow(jsc_value_get_context(value));
  PageReply settle = [this, held_reply, context](bool ok, nlohmann::json result) {
    const std::string text = nlohmann::json{{"ok", ok}, {"value", std::move(result)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto deliver = [held_reply, context, text] {
      GObjectPtr<JSCValue> v(jsc_value_new_string(context.get(), text.c_str()));
      webkit_script_message_reply_return_value(held_reply.get(), v.get());
    };
    if (do_on_ui_thread()) {
      deliver();
    } else {
      do_post(deliver);
    }
  };

  // The caller is the view's current address, read here; the page says nothing about itself.
  const gchar* uri = webkit_web_view_get_uri(w->view);
  PageCall call;
  call.window = w->label;
  call.page.url = uri ? uri : "";
  call.page.packaged = config::is_packaged_page_url(call.page.url);
  std::unique_ptr<gchar, GCharsDeleter> raw(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  const auto message = read_json(raw ? raw.get() : "");
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    settle(false, "invalid message");
    return;
  }
  // Only the page API of the window's own top document knows the key: a call from a frame
  // of another origin inside it is refused here, whatever the window's address.
  const auto key = message.find("key");
  if (key == message.end() || !key->is_string() || key->get<std::string>() != call_key_) {
    settle(false, "command " + message["cmd"].get<std::string>() + " not allowed");
    return;
  }
  call.command = message["cmd"].get<std::string>();
  call.args = message.value("args", nlohmann::json::object());
  if (!call.args.is_object()) {
    settle(false, "invalid args for command " + call.command);
    return;
  }
  dispatch_page_call(call, settle);
}

gboolean GtkWindowLayer::on_policy(Win* w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string url = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  const WindowEvents handlers = events_of(w->label);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (handlers.new_window) handlers.new_window(url);
    return TRUE;
  }
  // Sub-frames start as about:blank or srcdoc; they cannot leave the page's origin rules.
  // The main frame's own about: loads are stopped when they start (on_load_changed).
  if (url == "about:blank" || url == "about:srcdoc") return FALSE;
  const Navigation choice = handlers.navigation ? handlers.navigation(url) : Navigation::Allow;
  if (choice == Navigation::Refuse) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (choice == Navigation::Download) {
    // The link's download name, when it has one, comes along as the suggested name.
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  return FALSE;
}

void GtkWindowLayer::on_download(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  std::string label;
  for (const auto& [name, w] : windows_) {
    if (w->view == view) label = name;
  }
  WebKitURIRequest* request = webkit_download_get_request(download);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::uint64_t id = next_transfer_++;
  Transfer& transfer = transfers_[id];
  transfer.label = label;
  transfer.start.id = id;
  transfer.start.url = uri ? uri : "";
  transfer.download = GObjectPtr<WebKitDownload>::borrow(download);
  auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(download, signal, callback, new TransferRef{this, id}, free_transfer_ref, GConnectFlags(0));
  };
  connect("decide-destination", G_CALLBACK(on_download_destination));
  connect("failed", G_CALLBACK(on_download_failed_cb));
  connect("finished", G_CALLBACK(on_download_finished_cb));
}

gboolean GtkWindowLayer::on_decide_destination(std::uint64_t id, const gchar* suggested) {
  const auto it = transfers_.find(id);
  if (it == transfers_.end()) return FALSE;
  Transfer& transfer = it->second;
  transfer.start.suggested_name = suggested ? suggested : "";
  auto handler = events_of(transfer.label).download_started;
  // An error page is not the file: a backend address that answers an error is a failed read.
  WebKitURIResponse* response = webkit_download_get_response(transfer.download.get());
  const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  if (!handler || status >= 400) {
    if (status >= 400) {
      transfer.failure = DownloadEnd::Outcome::ReadFailed;
      transfer.detail = "HTTP " + std::to_string(status);
    }
    webkit_download_cancel(transfer.download.get());
    return TRUE;
  }
  // The decision may take a save dialog's time; it comes back on this thread.
  handler(transfer.start, [this, id](std::optional<DownloadTarget> target) {
    do_post([this, id, target = std::move(target)]() mutable { settle_download(id, std::move(target)); });
  });
  return TRUE;
}

void GtkWindowLayer::settle_download(std::uint64_t id, std::optional<DownloadTarget> target) {
  const auto it = transfers_.find(id);
  if (it == transfers_.end() || it->second.target || it->second.failure) return;
  Transfer& transfer = it->second;
  std::unique_ptr<gchar, GCharsDeleter> uri(target ? g_filename_to_uri(target->path.c_str(), nullptr, nullptr) : nullptr);
  if (!uri) {
    if (target) {
      transfer.failure = DownloadEnd::Outcome::WriteFailed;
      transfer.detail = "not a file path: " + target->path.string();
    }
    webkit_download_cancel(transfer.download.get());
    return;
  }
  transfer.target = std::move(target);
  webkit_download_set_allow_overwrite(transfer.download.get(), transfer.target->overwrite);
  webkit_download_set_destination(transfer.download.get(), uri.get());
}

void GtkWindowLayer::on_download_failed(std::uint64_t id, const GError* error) {
  const auto it = transfers_.find(id);
  if (it == transfers_.end() || it->second.failure) return;
  Transfer& transfer = it->second;
  const bool cancelled = error && error->domain == WEBKIT_DOWNLOAD_ERROR && error->code == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER;
  const bool destination = error && error->domain == WEBKIT_DOWNLOAD_ERROR && error->code == WEBKIT_DOWNLOAD_ERROR_DESTINATION;
  if (cancelled && !transfer.target) return;  // no target was given: a cancel, told as such at the end
  transfer.failure = destination ? DownloadEnd::Outcome::WriteFailed : DownloadEnd::Outcome::ReadFailed;
  transfer.detail = error && error->message ? error->message : "failed";
}

void GtkWindowLayer::on_download_finished(std::uint64_t id) {
  auto node = transfers_.extract(id);
  if (node.empty()) return;
  Transfer& transfer = node.mapped();
  DownloadEnd end;
  end.id = id;
  end.url = transfer.start.url;
  end.suggested_name = transfer.start.suggested_name;
  end.detail = transfer.detail;
  if (transfer.target) end.path = transfer.target->path;
  if (transfer.failure) {
    end.outcome = *transfer.failure;
  } else {
    end.outcome = transfer.target ? DownloadEnd::Outcome::Saved : DownloadEnd::Outcome::Cancelled;
  }
  if (auto handler = events_of(transfer.label).download_finished) handler(end);
}

void GtkWindowLayer::serve(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "";
  const auto assets = resources().assets;
  std::optional<std::string> body;
  // Only the one packaged origin is served; the key is the path without query or fragment.
  if (config::is_packaged_page_url(uri) && assets) body = assets->get(path);
  GObjectPtr<GInputStream> stream;
  gint64 length = 0;
  if (body) {
    length = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    stream = GObjectPtr<GInputStream>(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
  } else {
    stream = GObjectPtr<GInputStream>(g_memory_input_stream_new());
  }
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), body ? 200 : 404, body ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(), body ? mime_of(path) : "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers of its own the response takes its type from them, not from set_content_type.
  soup_message_headers_append(headers, "Content-Type", body ? mime_of(path) : "text/plain");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "quorvel://localhost");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::unique_ptr<WindowLayer> make_gtk_window_layer() { return std::make_unique<GtkWindowLayer>(); }

bool display_configured() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

}  // namespace quorvel::shell::gtk
