/*
 * Reads version numbers from text and produces the program's icon. The icon is drawn with cairo at
 * 64 pixels, set as GTK's default window icon, and then saved as a PNG under the user's runtime
 * directory, since the tray takes a folder and an icon name instead of pixels.
 */
#include "shell/gtk/gtk_util.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>

namespace kivo::shell {

namespace fs = std::filesystem;

std::array<unsigned, 3> parse_version_triplet(std::string_view version) {
  std::array<unsigned, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < 3 && !version.empty(); ++i) {
    auto dot = version.find('.');
    auto part = version.substr(0, dot);
    // from_chars stops at the first non-digit and leaves the 0 in place when it reads no number or
    // one too large: "2.x.7" gives {2, 0, 7} and "1.4-beta" gives {1, 4, 0}.
    std::from_chars(part.data(), part.data() + part.size(), out[i]);
    version = dot == std::string_view::npos ? std::string_view{} : version.substr(dot + 1);
  }
  return out;
}

namespace {

GdkPixbuf* draw_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // Coordinates are on a 28-unit grid: at size 64, s is about 2.29, so the ring centre at x = 10.5
  // lands on pixel 24.
  const double s = size / 28.0;
  const double dash[] = {2.2 * s, 1.4 * s};
  cairo_set_line_width(cr, 2.0 * s);
  cairo_set_dash(cr, dash, 2, 0);
  auto ring = [&](double cx, double cy, double r, double g, double b) {
    cairo_set_source_rgb(cr, r, g, b);
    cairo_new_path(cr);
    cairo_arc(cr, cx * s, cy * s, 7.5 * s, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_new_path(cr);
    cairo_arc(cr, cx * s, cy * s, 1.8 * s, 0, 2 * M_PI);
    cairo_fill(cr);
  };
  ring(10.5, 14, 0x3c / 255.0, 0xc8 / 255.0, 0xd0 / 255.0);
  ring(17.5, 14, 1.0, 0xce / 255.0, 0.0);
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace

std::expected<TrayIconFile, std::string> write_tray_icon() {
  GdkPixbuf* icon = draw_icon(64);
  if (!icon) return std::unexpected(std::string("Failed to draw the application icon"));
  gtk_window_set_default_icon(icon);
  fs::path folder = fs::path(g_get_user_runtime_dir()) / "kivo" / "icons";
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / "kivo-tray.png";
  // Saved under a name with the process id and then renamed within the same folder, so a reader of
  // kivo-tray.png finds a whole file and two running processes do not share a temporary one.
  const fs::path tmp = folder / ("kivo-tray.png." + std::to_string(::getpid()));
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(icon, tmp.c_str(), "png", &error, nullptr);
  g_object_unref(icon);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("Failed to write the tray icon: " + text);
  }
  fs::rename(tmp, file, ec);
  if (ec) return std::unexpected("Failed to write the tray icon: " + ec.message());
  return TrayIconFile{folder.string(), "kivo-tray"};
}

}  // namespace kivo::shell
