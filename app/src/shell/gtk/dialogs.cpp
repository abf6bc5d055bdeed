/*
 * Shows the native file choosers and the fatal error message. A file dialog is asynchronous:
 * run_dialog builds a chooser from the JSON options, shows it and returns, and the response
 * handler later records an accepted path in the shared DialogMemory and passes it, or nothing, to
 * the caller's callback. The error message is the opposite: it blocks in its own loop until
 * closed, so it works with or without a running main loop.
 */
#include "shell/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <iostream>

#include "shell/gtk/shell_core.h"

namespace kivo::shell {

namespace fs = std::filesystem;

// Both sides normalise by text alone, so "/a/b/../c.txt" is stored as "/a/c.txt" and either
// spelling matches later. The disk is not consulted: symbolic links stay unresolved.
void DialogMemory::remember(const fs::path& p) {
  std::lock_guard g(mutex_);
  paths_.insert(p.lexically_normal());
}

bool DialogMemory::contains(const fs::path& p) const {
  std::lock_guard g(mutex_);
  return paths_.contains(p.lexically_normal());
}

void GtkShell::Core::run_dialog(bool save, const nlohmann::json& options,
                                std::function<void(std::optional<fs::path>)> done) {
  const bool directory = !save && options.value("directory", false);
  GtkWindow* parent = nullptr;
  if (auto* main = windows.find(kMainLabel); main && gtk_widget_get_visible(main->widget())) parent = main->window();
  std::string title = options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>()
                      : save                                                    ? "Save"
                      : directory                                               ? "Choose a folder"
                                                                                : "Open";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE
           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
      nullptr, nullptr);
  auto* fc = GTK_FILE_CHOOSER(chooser);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    fs::path p = options["defaultPath"].get<std::string>();
    if (save) {
      // "/data/notes.md" opens /data with the name notes.md filled in; a bare "notes.md" has no
      // parent path, so the folder is left to the chooser.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    }
  }
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& f : options["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& e : f["extensions"]) {
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    }
  }
  struct Waiting {
    std::function<void(std::optional<fs::path>)> done;
    std::shared_ptr<DialogMemory> memory;
  };
  // Owned by the signal connection: its destroy callback deletes this when the chooser is
  // finalised, whether or not a response came.
  auto* waiting = new Waiting{std::move(done), dialogs};
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* w = static_cast<Waiting*>(data);
        std::optional<fs::path> picked;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            picked = fs::path(name);
            g_free(name);
            // Recorded before the callback runs, so a path handed on by `done` is already known to
            // contains().
            w->memory->remember(*picked);
          }
        }
        // Releasing the chooser can delete `w`, so the callback is moved to a local first and
        // called last. Cancelling calls it too, with an empty optional.
        auto done = std::move(w->done);
        w->done = nullptr;
        g_object_unref(dialog);
        if (done) done(std::move(picked));
      }),
      waiting, [](gpointer data, GClosure*) { delete static_cast<Waiting*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

GtkWidget* fatal_error_dialog(std::string_view headline, std::string_view detail) {
  // The views need not end in a null byte, hence the copies; passing them through "%s" keeps a
  // percent sign in an error text from being read as a format.
  const std::string primary(headline), secondary(detail);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", primary.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Kivo");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

void report_fatal_error(std::string_view headline, std::string_view detail) {
  std::cerr << headline << ": " << detail << "\n" << std::flush;
  // The program may end before GTK was set up (or after it was), and without a display there is
  // nobody to show the dialog to.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = fatal_error_dialog(headline, detail);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace kivo::shell
