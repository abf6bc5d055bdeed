// The tray: the indicator with the application icon and the menu of the setup sequence; choosing
// an item runs the tray menu handler.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/gtk/gtk_util.h"
#include "shell/gtk/shell_core.h"

namespace kivo::shell {

std::expected<void, std::string> GtkShell::build_tray(std::string_view id, const std::vector<TrayRow>& rows,
                                                      std::string_view tooltip) {
  auto icon = write_tray_icon();
  if (!icon) return std::unexpected(icon.error());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open_item = nullptr;
  for (const auto& row : rows) {
    GtkWidget* item = row.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(row.text.c_str());
    if (!row.separator()) {
      g_object_set_data_full(G_OBJECT(item), "kivo-id", g_strdup(row.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto* core = static_cast<Core*>(data);
                         const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "kivo-id"));
                         if (item_id && core->owner) on_tray_menu_event(*core->owner, item_id);
                       }),
                       core_.get());
      if (row.id == "open") open_item = item;
      if (row.id == "status") core_->tray_status = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  std::string id_text(id), tip(tooltip);
  // Without a status-notifier watcher on the bus the indicator falls back to a GtkStatusIcon and
  // looks for its icon folder in the default icon theme's search path. Its loop (0.5.92) reads on
  // past the list's closing null until it meets a word that is not null, unless it finds the folder
  // first: with the folder already on the path it stops there, inside the list.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon->folder.c_str());
  AppIndicator* indicator = app_indicator_new_with_path(
      id_text.c_str(), icon->name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon->folder.c_str());
  if (!indicator) {
    gtk_widget_destroy(menu);
    return std::unexpected(std::string("Failed to create the tray icon"));
  }
  app_indicator_set_title(indicator, tip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The indicator opens its menu on every click; the middle click is the one left to us.
  if (open_item) app_indicator_set_secondary_activate_target(indicator, open_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_object_ref_sink(menu);
  core_->tray_menu = menu;
  core_->indicator = indicator;
  return {};
}

void GtkShell::activate_tray_item(std::string_view id) { on_tray_menu_event(*this, id); }

}  // namespace kivo::shell
