// The GTK backend's page bridge: the launcher's own pages served under the app scheme, the
// bridge script and the calls it carries, page loads and crashes, the shell's own commands this
// backend answers, and events to pages.
#include "shell/gtk/backend.hpp"

#include "support/log.hpp"

#include <cctype>
#include <cmath>
#include <fmt/format.h>

namespace shell::gtk::detail {

namespace {

// The bridge between the page API in the page's own world and the shell: it runs in a world of
// its own, in the top frame only, where the message handler is the only way out of the page.
constexpr char BRIDGE_SCRIPT[] = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.quenmark;
  if (!handler) return;
  var doc = document;
  function send(type, text) {
    doc.dispatchEvent(new CustomEvent(type, { detail: text }));
  }
  doc.addEventListener("quenmark:call", function (event) {
    var text = event.detail;
    if (typeof text !== "string") return;
    // A text the shell refuses for its size is not copied across whole: its first characters
    // tell the shell all it reads of it.
    var message = text.length > MAX_PAGE_MESSAGE ? { oversized: text.slice(0, PAGE_ID_PREFIX) } : text;
    handler.postMessage(message).then(function (reply) {
      send("quenmark:reply", String(reply));
    }, function (error) {
      var id = null;
      try { if (message === text) id = JSON.parse(text).id; } catch (_) {}
      send("quenmark:reply", JSON.stringify({ id: id, ok: false, error: String((error && error.message) || error) }));
    });
  });
  window.__quenmarkDeliver = function (text) {
    send("quenmark:event", text);
  };
})();
)JS";

std::string json_text(Json const& value)
{
    // Server logs and network text may hold bytes that are not UTF-8: they must not stop an event.
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::optional<std::string> uri_path(std::string_view uri)
{
    // quenmark://localhost/path?query#fragment -> /path
    std::string_view prefix = APP_ORIGIN;
    if (!uri.starts_with(prefix))
        return std::nullopt;
    std::string_view rest = uri.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty())
        return std::string("/");
    if (rest.front() != '/')
        return std::nullopt;
    return std::string(rest);
}

// Reads what the bridge posts: the text of a call, or {oversized: its first characters}.
std::optional<PageMessage> read_message(JSCValue* message)
{
    // The one copy of a text out of JavaScript; its length comes with it.
    auto read_text = [](JSCValue* value, auto reader) {
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        auto const* raw = bytes ? static_cast<char const*>(g_bytes_get_data(bytes, &size)) : nullptr;
        PageMessage read = reader(std::string_view(raw ? raw : "", raw ? size : 0));
        if (bytes)
            g_bytes_unref(bytes);
        return read;
    };
    if (jsc_value_is_string(message))
        return read_text(message, read_page_message);
    if (!jsc_value_is_object(message) || !jsc_value_object_has_property(message, "oversized"))
        return std::nullopt;
    JSCValue* head = jsc_value_object_get_property(message, "oversized");
    std::optional<PageMessage> read;
    if (jsc_value_is_string(head))
        read = read_text(head, read_oversized_message);
    g_object_unref(head);
    return read;
}

// The staged page's picture, shown in its window until WebKit has drawn the page there: the page
// moves into its window, which is shown if it waits to be.
void on_staged_picture(GObject* view, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<std::string> label(static_cast<std::string*>(data));
    cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    WindowRec* w = find(*label);
    if (!w || !w->stage) {
        if (picture)
            cairo_surface_destroy(picture);
        return;
    }
    if (w->cover)
        cairo_surface_destroy(w->cover);
    // In device pixels; the view draws in logical ones.
    if (picture) {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
        cairo_surface_set_device_scale(picture, scale, scale);
    }
    w->cover = picture;
    unstage(*w);
    if (w->pending_show) {
        g_source_remove(w->pending_show);
        show_pending(w);
    }
}

// The staged page has drawn: a picture of it is taken, as WebKit renders it, before the move.
void on_first_frame(GObject* view, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<std::string> label(static_cast<std::string*>(data));
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value)
        g_object_unref(value);
    WindowRec* w = find(*label);
    if (!w || !w->stage)
        return;
    // Another page replaced this one before it drew: the window waits for that one.
    if (!value && webkit_web_view_is_loading(w->view))
        return;
    webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_staged_picture,
        label.release());
}

// The bridge with the shell's bounds written in.
std::string bridge_script()
{
    std::string script = BRIDGE_SCRIPT;
    for (auto [name, value] : { std::pair { std::string_view("MAX_PAGE_MESSAGE"), MAX_PAGE_MESSAGE }, { "PAGE_ID_PREFIX", PAGE_ID_PREFIX } }) {
        for (auto at = script.find(name); at != std::string::npos; at = script.find(name, at))
            script.replace(at, name.size(), std::to_string(value));
    }
    return script;
}

}

void serve_app_page(WebKitURISchemeRequest* request, gpointer)
{
    auto c = core();
    std::optional<std::string> path = uri_path(webkit_uri_scheme_request_get_uri(request));
    std::optional<Asset> asset;
    if (c && path && c->context.asset) {
        // Percent-escapes are not decoded: the table's paths are plain.
        asset = c->context.asset(*path);
    }
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", webkit_uri_scheme_request_get_uri(request));
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = new std::string(std::move(asset->bytes));
    gint64 length = static_cast<gint64>(bytes->size());
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    std::string type = asset->mime_type;
    if (type.starts_with("text/") || type == "application/json")
        type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// One call from a page: the bridge's message is JSON text {id, cmd, args}.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    auto c = core();
    auto answer = [&](Json const& id, Reply const& result) {
        std::string text = reply_text(id, result);
        JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    };
    std::optional<PageMessage> read = c ? read_message(message) : std::nullopt;
    if (!read) {
        answer(nullptr, fail("invalid page call"));
        return TRUE;
    }
    char const* uri = webkit_web_view_get_uri(w->view);
    auto result = shell::page_message(*c, std::move(*read), w->label, origin_of(uri ? uri : ""));
    // Nothing goes back (the process is restarting, or the call names no id): WebKit then
    // settles the bridge's promise with undefined, which answers no call.
    if (!result)
        return TRUE;
    answer(result->id, result->reply);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    if (load_event == WEBKIT_LOAD_FINISHED && w->stage) {
        // Two animation frames after the load, the page has been drawn (a failed load too).
        webkit_web_view_call_async_javascript_function(view, FRAMES_DRAWN_SCRIPT, -1, nullptr, nullptr, nullptr, nullptr,
            on_first_frame, new std::string(w->label));
        return;
    }
    if (load_event != WEBKIT_LOAD_COMMITTED)
        return;
    if (auto c = core())
        shell::page_loaded(*c, w->label);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* w = static_cast<WindowRec*>(data);
    if (auto c = core())
        shell::page_loaded(*c, w->label);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    // A crashed page would leave a blank window: load it again, unless it keeps crashing.
    gint64 now = g_get_monotonic_time();
    if (now - w->first_crash > 60 * G_USEC_PER_SEC) {
        w->first_crash = now;
        w->crashes = 0;
    }
    if (++w->crashes > 3) {
        QLOG(support::log::Level::Error, LOG_TARGET, "the page of window {} keeps crashing; not reloading it", w->label);
        return;
    }
    QLOG(support::log::Level::Warn, LOG_TARGET, "the page of window {} crashed; reloading it", w->label);
    webkit_web_view_reload(view);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    // Pages open no windows of the launcher; web links go to the user's browser.
    auto* w = static_cast<WindowRec*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    if (target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:"))
        gtk_show_uri_on_window(GTK_WINDOW(w->window), uri, GDK_CURRENT_TIME, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void add_user_scripts(WebKitUserContentManager* content, Context const& context)
{
    WebKitUserScript* bridge = webkit_user_script_new_for_world(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, std::string(BRIDGE_WORLD).c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    for (auto const& source : context.page_scripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
}

std::optional<Reply> plugin_command(PageCall const& call)
{
    auto c = core();
    if (!c)
        return std::nullopt;
    std::string_view command = call.command;
    if (command == "plugin:app|name")
        return Json(c->context.product_name);
    if (command == "plugin:app|version")
        return Json(c->context.version);
    if (command == "plugin:app|identifier")
        return Json(c->context.identifier);
    if (command == "plugin:notification|is_permission_granted")
        return Json(true);
    if (command == "plugin:notification|request_permission" || command == "plugin:notification|permission_state")
        return Json("granted");
    if (command == "plugin:notification|notify" || command == "plugin:notification|show") {
        if (call.args.is_object()) {
            if (auto options = call.args.find("options"); options != call.args.end())
                notify(c->context, *options);
        }
        return Json(nullptr);
    }
    WindowRec* w = find(call.window);
    if (!command.starts_with("plugin:window|") && !command.starts_with("plugin:webview|"))
        return std::nullopt;
    if (!w)
        return Reply(fail(missing(call.window).error()));
    if (command == "plugin:window|internal_toggle_maximize") {
        toggle_maximize(*w);
        return Json(nullptr);
    }
    if (command == "plugin:window|is_maximized")
        return Json(w->maximized);
    if (command == "plugin:window|is_minimized")
        return Json(w->iconified);
    if (command == "plugin:window|is_visible")
        return Json(gtk_widget_get_visible(w->window) != 0);
    if (command == "plugin:window|is_focused")
        return Json(gtk_window_is_active(GTK_WINDOW(w->window)) != 0);
    if (command == "plugin:window|title")
    {
        char const* title = gtk_window_get_title(GTK_WINDOW(w->window));
        return Json(title ? title : "");
    }
    if (command == "plugin:window|scale_factor")
        return Json(scale_of(*w));
    if (command == "plugin:window|inner_size") {
        auto size = live_size(*w);
        return Json { { "width", size.width }, { "height", size.height } };
    }
    if (command == "plugin:window|outer_position") {
        auto position = live_position(*w);
        return Json { { "x", position.x }, { "y", position.y } };
    }
    if (command == "plugin:webview|set_webview_zoom") {
        double zoom = 1.0;
        if (call.args.is_object()) {
            if (auto value = call.args.find("value"); value != call.args.end())
                zoom = value->is_number() ? value->get<double>() : 0.0;
        }
        if (!(zoom > 0) || !std::isfinite(zoom))
            return Reply(fail("invalid zoom"));
        webkit_web_view_set_zoom_level(w->view, zoom);
        return Json(nullptr);
    }
    return std::nullopt;
}

void deliver(Emission emission)
{
    if (emission.deliveries.empty())
        return;
    post([emission = std::move(emission)] {
        for (auto const& delivery : emission.deliveries) {
            WindowRec* w = find(delivery.window);
            if (!w)
                continue;
            std::string script = delivery_script(emission.event, emission.payload, delivery.listeners);
            std::string world(BRIDGE_WORLD);
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(), nullptr,
                nullptr, nullptr, nullptr);
        }
    });
}

}

namespace shell::gtk {

std::string page_url(PageAddress const& page)
{
    if (page.kind == PageAddress::Kind::External)
        return page.value;
    std::string_view path = page.value;
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return fmt::format("{}/{}", APP_ORIGIN, path);
}

Origin origin_of(std::string_view uri)
{
    // The scheme is compared without regard to case, as URL schemes are.
    std::string_view scheme = APP_SCHEME;
    if (uri.size() > scheme.size() && uri[scheme.size()] == ':') {
        bool same = true;
        for (size_t i = 0; i < scheme.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(uri[i])) == scheme[i];
        if (same)
            return Origin::local();
    }
    return Origin::remote(std::string(uri));
}

std::string reply_text(Json const& id, Reply const& reply)
{
    Json out = Json::object();
    out["id"] = id;
    out["ok"] = reply.has_value();
    if (reply)
        out["value"] = *reply;
    else
        out["error"] = reply.error();
    return detail::json_text(out);
}

std::string delivery_script(std::string_view event, Json const& payload, std::vector<uint64_t> const& listeners)
{
    Json message = Json::object();
    message["event"] = std::string(event);
    message["payload"] = payload;
    message["ids"] = listeners;
    // The message travels as text; as a JSON string literal it is also a valid script literal.
    return fmt::format("window.__quenmarkDeliver && window.__quenmarkDeliver({});", detail::json_text(Json(detail::json_text(message))));
}

}
