/*
 * Shows one GTK window holding a WebKit view whose files come from the program itself through the
 * ambrel scheme. Page messages go through on_script_message and receive to the command handler,
 * with a CommandReply; answers and events return by post_to_main and call_page into the page's
 * delivery function. Callbacks hold the Impl weakly, so those that outlive the window do nothing.
 * generation_ ties each reply to the page that asked. create checks the options and runs build,
 * which must finish before the other calls, since they use the window and view it makes.
 */
#include "platform/desktop/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "platform/opener.hpp"

namespace ambrel::platform {

// Installed before the page's scripts: the bridge object of the page's
// native contract, and the function through which replies and events come
// back (ui/src/native/bridge.js, built into the library).
extern const char kBridgeScript[];

namespace {

// Scheme and host together form the page's origin. build makes the start address from them and
// is_page_address tests against them, so both sides follow a change here.
constexpr const char* kScheme = "ambrel";
constexpr const char* kHost = "localhost";
// The message handler's name. The signal that build connects to,
// "script-message-received::ambrel", spells this name out, so the two must change together.
constexpr const char* kChannel = "ambrel";
// A page that keeps crashing its web process is not reloaded forever.
constexpr int kMostReloads = 3;

// The body of an async function whose parameters are kind, id, name and text, the very keys that
// call_page puts in its dictionary. The test of deliver makes a call do nothing while the page has
// no delivery function.
constexpr const char* kDeliverBody =
    "const deliver = window.__AMBREL_DELIVER__; if (deliver) deliver(kind, id, name, text);";

// Context-menu entries that make sense in an application's page: editing
// and the spelling suggestions. Navigation, reloading, downloads and the
// inspector are left out.
bool kept_in_context_menu(WebKitContextMenuAction action) {
    // Separators and custom entries have stock actions of their own that are not listed, so they
    // fall to the default and are removed as well.
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE: return true;
        default: return false;
    }
}

// Whether `uri` is a file of the page: ambrel://localhost/...
bool is_page_address(const char* uri) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const bool ours =
        g_strcmp0(g_uri_get_scheme(parsed), kScheme) == 0 && g_strcmp0(g_uri_get_host(parsed), kHost) == 0;
    g_uri_unref(parsed);
    return ours;
}

// Whether `uri` may be handed to the user's browser.
bool opens_outside(const char* uri) {
    // Anything else, such as a file: address or text without a scheme, gives false, and decide
    // then drops the navigation without opening it anywhere.
    const char* scheme = g_uri_peek_scheme(uri);  // lower case, or null
    return g_strcmp0(scheme, "http") == 0 || g_strcmp0(scheme, "https") == 0 || g_strcmp0(scheme, "mailto") == 0;
}

// The image in `png`, or null.
GdkPixbuf* decode_image(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    // Closing tells the loader that no more bytes follow, so an image cut short can fail here
    // although the write succeeded. That is why both results count.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns its pixbuf. The extra reference keeps the image past the loader's release,
    // and the caller must give it back.
    if (image) g_object_ref(image);
    g_object_unref(loader);
    return image;
}

// GVariant strings must be UTF-8: anything else is repaired on the way.
GVariant* utf8_variant(const std::string& text) {
    // Invalid bytes become U+FFFD in a fresh copy, which the variant copies again. The variant is
    // returned floating: the builder that it is added to takes it over.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    GVariant* variant = g_variant_new_string(valid);
    g_free(valid);
    return variant;
}

}  // namespace

// The public Window holds the Impl by a shared pointer and callbacks lock their weak one while
// they run. A handler that lets the window go therefore does not destroy the Impl beneath itself;
// that waits until the callback returns.
class Window::Impl : public std::enable_shared_from_this<Window::Impl> {
public:
    explicit Impl(WindowOptions options) : options_(std::move(options)) {
        granted_.insert(options_.granted_commands.begin(), options_.granted_commands.end());
        // Links always have somewhere to go, so decide can call open_link without testing it. The
        // outcome of opening is dropped here.
        if (!options_.open_link) options_.open_link = [](const std::string& url) { (void)open_url(url); };
    }

    ~Impl() {
        // GtkSettings belongs to the process and outlives the window, so its handlers are removed
        // by hand. The handlers on the window and the view go with those objects.
        if (GtkSettings* settings = gtk_settings_get_default()) {
            for (gulong id : settings_handlers_) g_signal_handler_disconnect(settings, id);
        }
        // Destroying the window takes the view inside it along. Both pointers are null when build
        // failed early, hence the tests. Signals sent during this find the weak references already
        // expired.
        if (window_) gtk_widget_destroy(window_);
        if (context_) g_object_unref(context_);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Status build();

    void set_handler(CommandHandler handler) { handler_ = std::move(handler); }

    void show() {
        // Three steps for three states: show maps a hidden window, deiconify restores a minimised
        // one, and present brings one that is already visible to the front.
        gtk_widget_show(window_);
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
    }
    void hide() { gtk_widget_hide(window_); }
    bool visible() const { return gtk_widget_get_visible(window_); }

    void set_theme(Theme theme) {
        // Stored before apply_theme, which changes a GTK setting and so can run
        // on_appearance_changed within the call. That handler reads theme_ and must see the new
        // choice, or it could paint for the old one.
        theme_ = theme;
        paint_background(apply_theme(theme));
    }

    Size size() const {
        Size out;
        gtk_window_get_size(GTK_WINDOW(window_), &out.width, &out.height);
        return out;
    }
    void resize(Size size) { gtk_window_resize(GTK_WINDOW(window_), size.width, size.height); }

    void deliver_reply(uint64_t generation, uint64_t id, const std::string& command, bool ok, const std::string& text) {
        // A call made by page 1 whose answer comes after a reload committed page 2 is dropped: the
        // new page never made that call, and its own ids may be the same numbers.
        if (generation != generation_) return;
        call_page(ok ? "resolve" : "reject", id, command, text);
    }

    // Events carry no generation and use id 0: they go to the page that is in the view when they
    // are delivered.
    void deliver_event(const std::string& name, const std::string& payload) { call_page("event", 0, name, payload); }

    void save_snapshot(std::filesystem::path png, std::function<void(Status)> done);
    void run_script(const std::string& script, std::function<void(Result<std::string>)> done);

private:
    using Weak = std::weak_ptr<Impl>;

    // Signal and callback data: a weak reference, so that a callback that
    // comes after the window is gone finds nothing to act on.
    gpointer weak_data() { return std::make_unique<Weak>(weak_from_this()).release(); }
    // The temporary unique_ptr takes the pointer back and deletes it at the end of the statement.
    // It pairs with the release in weak_data, once for each registration.
    static void free_weak(gpointer data) { std::unique_ptr<Weak>(static_cast<Weak*>(data)); }
    static void free_weak_closure(gpointer data, GClosure*) { free_weak(data); }
    // Gives null once the Impl is going away. A caller keeps the result in a local for as long as
    // it works on the window.
    static std::shared_ptr<Impl> from(gpointer data) { return static_cast<Weak*>(data)->lock(); }

    template <class Callback>
    gulong connect(gpointer instance, const char* signal, Callback callback) {
        // Each connection gets a weak reference of its own, which GLib frees through
        // free_weak_closure when the handler is disconnected or the instance goes.
        return g_signal_connect_data(instance, signal, G_CALLBACK(callback), weak_data(), free_weak_closure,
                                     GConnectFlags(0));
    }

    void paint_background(bool dark) {
        GdkRGBA colour{};
        const std::string& text = dark ? options_.dark_background : options_.light_background;
        // A colour text that GDK can't parse leaves the background as it was. Otherwise the alpha
        // is forced to opaque, so "rgba(0,0,0,0.5)" paints plain black.
        if (!gdk_rgba_parse(&colour, text.c_str())) return;
        colour.alpha = 1.0;
        webkit_web_view_set_background_color(view_, &colour);
    }

    // Calls the page's delivery function. Its arguments are passed as
    // values, never as script text.
    void call_page(const char* kind, uint64_t id, const std::string& name, const std::string& text) {
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&arguments, "{sv}", "kind", g_variant_new_string(kind));
        // JavaScript numbers are doubles, so an id passes unchanged up to 2^53; above that
        // neighbouring ids could merge.
        g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
        g_variant_builder_add(&arguments, "{sv}", "name", utf8_variant(name));
        g_variant_builder_add(&arguments, "{sv}", "text", utf8_variant(text));
        // The call takes over the floating dictionary. No callback is given, so a failure in the
        // page's delivery function is not reported here.
        webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1, g_variant_builder_end(&arguments),
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void receive(std::string_view text);
    void start_drag();
    void serve(WebKitURISchemeRequest* request);
    gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
    static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data);
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer);
    static void on_appearance_changed(GObject*, GParamSpec*, gpointer data);

    WindowOptions options_;
    std::unordered_set<std::string> granted_;
    CommandHandler handler_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::vector<gulong> settings_handlers_;
    Theme theme_ = Theme::System;
    // Counts the pages committed in the view: a reply meant for an earlier
    // page is not given to a later one.
    uint64_t generation_ = 0;
    // Counts over the window's whole life: a page that loads well in between does not set it back.
    int reloads_ = 0;
    // The primary button held down on the page, for a drag the page asks
    // for.
    struct Press {
        guint button = 0;
        int x_root = 0;
        int y_root = 0;
        guint32 time = 0;
    };
    // Set by a primary press and cleared by its release or by the drag it started, so it has a
    // value only while a drag may begin.
    std::optional<Press> press_;
};

// One call: where its answer goes, and whether it was given.
struct CommandReply::State {
    std::weak_ptr<Window::Impl> window;
    uint64_t generation = 0;
    uint64_t id = 0;
    std::string command;
    // Copies of a reply share this state and may be used on different threads. The atomic exchange
    // lets exactly one answer through, be it from a copy or from the destructor.
    std::atomic<bool> answered{false};

    State(std::weak_ptr<Window::Impl> w, uint64_t g, uint64_t i, std::string c)
        : window(std::move(w)), generation(g), id(i), command(std::move(c)) {}
    ~State() {
        // Runs when the last copy of the reply is gone. A handler that accepts a command and then
        // drops the reply still gets the page's call rejected, instead of leaving it pending.
        if (!answered.exchange(true)) send(false, "The command " + command + " ended without an answer.");
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void send(bool ok, std::string text) {
        // The lambda captures copies and not this, because the destructor also sends and the state
        // is gone when the task runs. Posting also means that the page hears an answer after
        // receive has returned, even when the handler answers at once.
        post_to_main(
            [window = window, generation = generation, id = id, command = command, ok, text = std::move(text)] {
                if (auto impl = window.lock()) impl->deliver_reply(generation, id, command, ok, text);
            });
    }
};

void CommandReply::operator()(Result<std::string> answer) const {
    // A reply without a state and a second answer are both ignored. receive relies on this when it
    // answers for a handler that returned false.
    if (!state_ || state_->answered.exchange(true)) return;
    if (answer.ok()) state_->send(true, std::move(answer).value());
    else state_->send(false, std::move(answer).error().message);
}

Status Window::Impl::build() {
    GdkPixbuf* icon = nullptr;
    // Decoded before anything else is made, so that a bad icon ends build with nothing to take
    // down. An empty icon_png means no icon and is no error.
    if (!options_.icon_png.empty()) {
        icon = decode_image(options_.icon_png);
        if (!icon) return err(ErrorKind::Invalid, "the window's icon is not an image");
    }
    // With a data directory the page's storage lasts between runs, under "web" and "web-cache" in
    // it. Without one the context is ephemeral and keeps its data in memory.
    if (options_.data_directory) {
        const std::string data = (*options_.data_directory / "web").string();
        const std::string cache = (*options_.data_directory / "web-cache").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
    } else {
        context_ = webkit_web_context_new_ephemeral();
    }
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // These registrations, and the handler for the scheme, must be in place before the load at the
    // end of build: the first page is itself fetched through this scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, weak_data(), free_weak);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge goes into the top frame only, at document start, so it exists before the page's
    // own scripts run; embedded frames do not get it.
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler(content, kChannel);
    connect(content, "script-message-received::ambrel", on_script_message);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout",
        options_.console_to_stdout ? TRUE : FALSE, nullptr);
    // Without a render node this user can open, WebKit is told not to try hardware acceleration.
    if (!can_draw_on_a_gpu())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Context and content manager can only be given at construction, so both must be complete as
    // properties here. The view keeps its own references, which is why the local ones are released
    // next.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                         "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    if (icon) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        g_object_unref(icon);
    }
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    GdkGeometry limits{};
    limits.min_width = options_.min_width;
    limits.min_height = options_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Shows the view inside its window, but not the window: that stays hidden until show is
    // called.
    gtk_widget_show(GTK_WIDGET(view_));

    connect(window_, "delete-event", on_delete);
    connect(view_, "decide-policy", on_decide_policy);
    connect(view_, "load-changed", on_load_changed);
    connect(view_, "web-process-terminated", on_web_process_terminated);
    connect(view_, "context-menu", on_context_menu);
    connect(view_, "button-press-event", on_button);
    connect(view_, "button-release-event", on_button);
    if (GtkSettings* gtk_settings = gtk_settings_get_default()) {
        // The ids are kept for the destructor. Both properties matter because appearance_is_dark
        // looks at the dark preference and at the theme's name.
        settings_handlers_.push_back(
            connect(gtk_settings, "notify::gtk-application-prefer-dark-theme", on_appearance_changed));
        settings_handlers_.push_back(connect(gtk_settings, "notify::gtk-theme-name", on_appearance_changed));
    }

    // Paints the background before the load begins, so that the empty view already has the theme's
    // colour. It needs the view, so it can't move further up.
    set_theme(options_.theme);
    const std::string address = std::string(kScheme) + "://" + kHost + options_.page;
    webkit_web_view_load_uri(view_, address.c_str());
    return ok_status();
}

void Window::Impl::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<WebResource> found;
    // resources is asked only for addresses under the page's host. An address with another host
    // and a path with no resource both end as the 404 below.
    if (is_page_address(uri) && path) found = options_.resources(path);

    static constexpr std::string_view kNotFound = "Not found";
    const std::string_view bytes = found ? found->bytes : kNotFound;
    // g_bytes_new copies, so the response does not depend on the resource's memory after this
    // function returns, while WebKit may still be reading the stream.
    GBytes* body = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    if (found) {
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, std::string(found->content_type).c_str());
    } else {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    }
    // No "X-Content-Type-Options: nosniff": with it WebKit refuses classic
    // scripts served by a custom scheme.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The policy goes with every response, the 404 included. The response takes over the headers,
    // so they are not freed below with the other objects.
    if (!options_.content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", options_.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

void Window::Impl::receive(std::string_view text) {
    // Parsing without exceptions: broken JSON gives a discarded value, which is no object and ends
    // here like an array or a number would.
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    // A message with a "drag" key is never a command, even when its value is false: it ends here
    // either way.
    if (const auto drag = message.find("drag"); drag != message.end()) {
        if (drag->is_boolean() && drag->get<bool>()) start_drag();
        return;
    }
    const auto id = message.find("id");
    const auto command = message.find("command");
    const auto args = message.find("args");
    // Dropped without an answer, since there is no usable id to answer to. The id 7 passes; -1 and
    // 7.0 do not count as unsigned integers.
    if (id == message.end() || !id->is_number_unsigned() || command == message.end() || !command->is_string()) return;
    const std::string name = command->get<std::string>();
    // args is JSON carried inside a string and goes to the handler unparsed. When it is missing,
    // or is an object instead of a string, the handler gets "{}".
    const std::string args_json = args != message.end() && args->is_string() ? args->get<std::string>() : "{}";
    CommandReply reply(std::make_shared<CommandReply::State>(weak_from_this(), generation_, id->get<uint64_t>(), name));
    // Checked before the handler is asked, so a command that is neither granted nor known is
    // reported as not allowed.
    if (!granted_.contains(name)) {
        reply(err(ErrorKind::Refused, "Command " + name + " is not allowed."));
        return;
    }
    // A handler returns false for a command it does not know. One that returns true may keep a
    // copy of the reply and answer later.
    if (!handler_ || !handler_(name, args_json, reply))
        reply(err(ErrorKind::NotFound, "Command " + name + " not found."));
}

void Window::Impl::start_drag() {
    if (!press_) return;
    // The window manager needs the button, the root position and the time of the press that began
    // the drag. Without a held press there is nothing to hand over, and the request is ignored.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_->button), press_->x_root, press_->y_root,
                               press_->time);
    // The window manager now has the pointer, so the view may never see the release. Clearing here
    // allows one drag for each press.
    press_.reset();
}

gboolean Window::Impl::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Other decisions, such as those about responses, are left to WebKit by returning FALSE. TRUE
    // below means that the decision has been made here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Only a plain navigation to the page's own address loads in the view. A request for a new
    // window falls through even for such an address, and opens nothing, as ambrel is not a scheme
    // for the browser.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_address(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (opens_outside(uri)) options_.open_link(uri);
    return TRUE;
}

void Window::Impl::run_script(const std::string& script, std::function<void(Result<std::string>)> done) {
    using Done = std::function<void(Result<std::string>)>;
    auto finished = [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the callback released at the call below, so it is freed on both paths once it
        // has run.
        std::unique_ptr<Done> taken(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        Result<std::string> answer = err(ErrorKind::Refused, "the script failed");
        if (!value) {
            answer = err(ErrorKind::Refused, std::string("the script failed: ") + (error ? error->message : "unknown"));
            g_clear_error(&error);
        } else {
            // The answer is JSON text: 1 + 1 gives 2, and the string a comes with its quotes. A
            // result with no JSON form, such as undefined, is given as null.
            gchar* json = jsc_value_to_json(value, 0);
            answer = std::string(json ? json : "null");
            g_free(json);
            g_object_unref(value);
        }
        if (*taken) (*taken)(std::move(answer));
    };
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, finished, std::make_unique<Done>(std::move(done)).release());
}

void Window::Impl::save_snapshot(std::filesystem::path png, std::function<void(Status)> done) {
    struct Request {
        std::filesystem::path png;
        std::function<void(Status)> done;
    };
    // The path and the callback travel together on the heap, because the snapshot is ready only
    // after this function has returned.
    auto request = std::make_unique<Request>(Request{std::move(png), std::move(done)});
    auto finished = [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> taken(static_cast<Request*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        Status status;
        if (!surface) {
            status = err(ErrorKind::Io, std::string("no snapshot: ") + (error ? error->message : "unknown error"));
            g_clear_error(&error);
        } else {
            const cairo_status_t written = cairo_surface_write_to_png(surface, taken->png.c_str());
            if (written != CAIRO_STATUS_SUCCESS)
                status = err(ErrorKind::Io, "writing " + taken->png.string() + ": " + cairo_status_to_string(written));
            cairo_surface_destroy(surface);
        }
        // An empty callback is allowed; the file is written all the same.
        if (taken->done) taken->done(std::move(status));
    };
    // Takes the visible part of the page, not its whole scrolled length.
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, finished,
                                 request.release());
}

void Window::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    if (auto impl = from(data)) {
        impl->serve(request);
        return;
    }
    // A request has to be finished in every case, or the load that made it would stay pending.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is closed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void Window::Impl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto impl = from(data);
    if (!impl) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    impl->receive(text);
    // Freed only after receive, which works on a view of this text and copies what it passes on.
    g_free(text);
}

gboolean Window::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
    auto impl = from(data);
    return impl ? impl->decide(decision, type) : FALSE;
}

void Window::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A commit is the moment a new page replaces the old one, so a load that fails before it
    // leaves replies to the present page valid. The first page raises the count from 0 to 1.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (auto impl = from(data)) ++impl->generation_;
}

void Window::Impl::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto impl = from(data);
    // The first three crashes each reload the page; after the fourth the view is left as it is.
    if (!impl || impl->reloads_ >= kMostReloads) return;
    ++impl->reloads_;
    webkit_web_view_reload(view);
}

gboolean Window::Impl::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                       gpointer) {
    // Removing entries changes the menu's own list, so the loop walks a shallow copy. The menu
    // owns the items, and only the copy's nodes are freed.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* at = items; at; at = at->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(at->data);
        if (!kept_in_context_menu(webkit_context_menu_item_get_stock_action(item)))
            webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // No menu at all rather than an empty one.
    return webkit_context_menu_get_n_items(menu) == 0;
}

gboolean Window::Impl::on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto impl = from(data);
    if (!impl || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    // One handler serves press and release. The extra double-click event has another type and
    // changes nothing, as the plain press before it was already recorded.
    if (event->type == GDK_BUTTON_PRESS) {
        impl->press_ =
            Press{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
    } else if (event->type == GDK_BUTTON_RELEASE) {
        impl->press_.reset();
    }
    // FALSE lets the event go on to WebKit, so clicks on the page work as usual.
    return FALSE;
}

gboolean Window::Impl::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    // Closing hides: the application keeps running in the tray. The owner
    // may then let the window go (after this handler has returned).
    gtk_widget_hide(widget);
    auto impl = from(data);
    if (impl && impl->options_.on_closed) post_to_main(impl->options_.on_closed);
    // TRUE stops GTK from destroying the window, which window_ still points to and show needs
    // again.
    return TRUE;
}

void Window::Impl::on_appearance_changed(GObject*, GParamSpec*, gpointer data) {
    auto impl = from(data);
    // A change of the portal's scheme arrives here too, since apply_current_theme sets the GTK
    // property being watched. With a fixed theme set_theme has already painted the right colour.
    if (impl && impl->theme_ == Theme::System) impl->paint_background(appearance_is_dark());
}

Result<std::unique_ptr<Window>> Window::create(WindowOptions options) {
    if (!options.resources) return err(ErrorKind::Invalid, "the window has no files to show");
    if (options.page.empty() || options.page[0] != '/')
        return err(ErrorKind::Invalid, "the page's path must start with /");
    if (options.width <= 0 || options.height <= 0 || options.min_width < 0 || options.min_height < 0)
        return err(ErrorKind::Invalid, "the window's sizes must be positive");
    // build is separate from the constructor because weak_from_this gives an empty reference until
    // the shared pointer owns the object.
    auto impl = std::make_shared<Impl>(std::move(options));
    TRY(impl->build());
    return std::make_unique<Window>(Key{}, std::move(impl));
}

Window::Window(Key, std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

void Window::set_command_handler(CommandHandler handler) { impl_->set_handler(std::move(handler)); }
void Window::show() { impl_->show(); }
void Window::hide() { impl_->hide(); }
bool Window::visible() const { return impl_->visible(); }
void Window::set_theme(Theme theme) { impl_->set_theme(theme); }
Window::Size Window::size() const { return impl_->size(); }
void Window::resize(Size size) { impl_->resize(size); }

void Window::emit(std::string event, std::string payload_json) {
    // Goes through the same queue as the replies, so events and replies reach the page in the
    // order they were posted. An event for a window that is gone by then is dropped.
    post_to_main([window = std::weak_ptr<Impl>(impl_), event = std::move(event), payload = std::move(payload_json)] {
        if (auto impl = window.lock()) impl->deliver_event(event, payload);
    });
}

void Window::save_snapshot(std::filesystem::path png, std::function<void(Status)> done) {
    impl_->save_snapshot(std::move(png), std::move(done));
}

void Window::run_script(const std::string& script, std::function<void(Result<std::string>)> done) {
    impl_->run_script(script, std::move(done));
}

bool can_draw_on_a_gpu(const std::filesystem::path& dri) {
    std::error_code ec;
    // A missing or unreadable directory sets ec, which skips the loop and gives false. The same
    // test ends the loop when a later step fails.
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // renderD128 matches by its prefix, card0 does not. A node this user can't both read and
        // write counts as absent.
        if (name.rfind("renderD", 0) == 0 && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

}  // namespace ambrel::platform
