// The GTK backend's window buttons: minimise, maximise and close over the top strip of a page
// that draws its own title bar, on the side the desktop's button layout puts them.
#include "shell/gtk/backend.hpp"

#include <algorithm>
#include <cmath>

namespace shell::gtk::detail {

namespace {

// Window buttons over pages that draw their own title bar.
constexpr char BUTTON_CSS[] = R"CSS(
.quenmark-window-buttons button {
  min-width: 24px; min-height: 24px; padding: 0; margin: 0 4px;
  border: none; border-radius: 12px; box-shadow: none; background: alpha(@theme_fg_color, 0.10);
  color: @theme_fg_color;
}
.quenmark-window-buttons button:hover { background: alpha(@theme_fg_color, 0.20); }
.quenmark-window-buttons button:active { background: alpha(@theme_fg_color, 0.30); }
.quenmark-window-buttons button.close:hover { background: #e5484d; color: #ffffff; }
)CSS";
// Matches the 24px minimum in the CSS, and with the 12px radius it makes each button round. Half
// of it centres the buttons on the requested y.
constexpr int BUTTON_SIZE = 24;

void install_button_css()
{
    // The static flag means the provider is added to the default screen only once per process. The
    // screen keeps its own reference, so the unref below does not remove the styles. CSS parse
    // errors are not reported.
    static bool done = false;
    if (done)
        return;
    done = true;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, BUTTON_CSS, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

GtkWidget* window_button(WindowRec* w, std::string const& kind)
{
    // Any kind other than "close" or "minimize" becomes a maximise button.
    char const* icon = kind == "close" ? "window-close-symbolic" : kind == "minimize" ? "window-minimize-symbolic" : "window-maximize-symbolic";
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
    // Not focusable, so a click does not take keyboard focus from the page.
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_size_request(button, BUTTON_SIZE, BUTTON_SIZE);
    // The kind doubles as a style class, which is how the .close:hover rule matches only the close
    // button.
    gtk_style_context_add_class(gtk_widget_get_style_context(button), kind.c_str());
    gtk_widget_set_tooltip_text(button, kind == "close" ? "Close" : kind == "minimize" ? "Minimise" : "Maximise");
    using Handler = void (*)(GtkButton*, gpointer);
    // Captureless lambdas convert to plain function pointers for G_CALLBACK. The window record
    // arrives as the signal's data.
    Handler handler = kind == "close" ? Handler([](GtkButton*, gpointer d) { gtk_window_close(GTK_WINDOW(static_cast<WindowRec*>(d)->window)); })
        : kind == "minimize"          ? Handler([](GtkButton*, gpointer d) { gtk_window_iconify(GTK_WINDOW(static_cast<WindowRec*>(d)->window)); })
                                      : Handler([](GtkButton*, gpointer d) { toggle_maximize(*static_cast<WindowRec*>(d)); });
    g_signal_connect(button, "clicked", G_CALLBACK(handler), w);
    return button;
}

}

void toggle_maximize(WindowRec& w)
{
    // Relies on maximized being kept current by the window-state handler.
    if (w.maximized)
        gtk_window_unmaximize(GTK_WINDOW(w.window));
    else
        gtk_window_maximize(GTK_WINDOW(w.window));
}

void add_window_buttons(WindowRec* w)
{
    install_button_css();
    gchar* setting = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-decoration-layout", &setting, nullptr);
    // Without a desktop setting, "menu:minimize,maximize,close" puts all three buttons on the
    // right.
    ButtonLayout layout = button_layout(setting ? setting : "menu:minimize,maximize,close");
    g_free(setting);
    LogicalPosition at = w->settings.window_buttons_position.value_or(LogicalPosition { 14, 21 });
    // With the default (14, 21), top is round(21 − 12) = 9 and side is 14, so the buttons' centres
    // sit at y 21, 14 px in from the edge. Negative results clamp to 0.
    int top = std::max(0, static_cast<int>(std::lround(at.y - BUTTON_SIZE / 2.0)));
    int side = std::max(0, static_cast<int>(std::lround(at.x)));
    for (auto const& [kinds, align] : { std::pair { &layout.left, GTK_ALIGN_START }, std::pair { &layout.right, GTK_ALIGN_END } }) {
        // A side with no known buttons gets no box.
        if (kinds->empty())
            continue;
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_style_context_add_class(gtk_widget_get_style_context(box), "quenmark-window-buttons");
        gtk_widget_set_halign(box, align);
        gtk_widget_set_valign(box, GTK_ALIGN_START);
        gtk_widget_set_margin_top(box, top);
        if (align == GTK_ALIGN_START)
            gtk_widget_set_margin_start(box, side);
        else
            gtk_widget_set_margin_end(box, side);
        for (auto const& kind : *kinds)
            gtk_container_add(GTK_CONTAINER(box), window_button(w, kind));
        gtk_overlay_add_overlay(GTK_OVERLAY(w->overlay), box);
        // The box is marked pass-through, so the strip it spans does not hold on to input meant
        // for the page beneath; the buttons handle their own clicks.
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(w->overlay), box, TRUE);
    }
}

}

namespace shell::gtk {

ButtonLayout button_layout(std::string_view decoration_layout)
{
    ButtonLayout layout;
    // Only the first colon splits the layout. Any later colon stays inside a name, which is then
    // not recognised.
    size_t colon = decoration_layout.find(':');
    auto side = [](std::string_view text, std::vector<std::string>& out) {
        while (!text.empty()) {
            size_t comma = text.find(',');
            std::string_view name = text.substr(0, comma);
            while (!name.empty() && name.front() == ' ')
                name.remove_prefix(1);
            while (!name.empty() && name.back() == ' ')
                name.remove_suffix(1);
            // Only the three known kinds are kept, trimmed of spaces. Names such as "menu" or
            // "icon", empty entries from ",," and repeats on the same side are dropped. A kind may
            // still appear on both sides.
            if ((name == "minimize" || name == "maximize" || name == "close")
                && std::find(out.begin(), out.end(), name) == out.end())
                out.emplace_back(name);
            if (comma == std::string_view::npos)
                break;
            text.remove_prefix(comma + 1);
        }
    };
    // With no colon, everything goes to the left. "close,minimize:" gives left {close, minimize}
    // and an empty right, while "menu:minimize,maximize,close" gives an empty left and all three
    // on the right.
    if (colon == std::string_view::npos) {
        side(decoration_layout, layout.left);
    } else {
        side(decoration_layout.substr(0, colon), layout.left);
        side(decoration_layout.substr(colon + 1), layout.right);
    }
    return layout;
}

}
