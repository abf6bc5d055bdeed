#pragma once
// Where a navigation in one of our web views may go. Our own pages load in the view; the only
// way out is a user's own click on a link in the page (WebKit tells the kind of navigation and
// whether a user gesture caused it), and it leaves for the desktop's default handler. A script
// that sets location, clicks a link itself, submits a form or inserts a frame of an outside
// address goes nowhere.
#include <string>
#include <string_view>

namespace kivo::shell {

inline constexpr std::string_view kPageOrigin = "kivo://app";

// Whether a URI may leave for the default handler: http, https, mailto and tel only.
bool external_scheme_allowed(std::string_view uri);

// Whether `uri` is one of our own pages (kivo://app/...).
bool is_our_page(std::string_view uri);

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;    // a link with a target, or window.open
  bool link_clicked = false;  // WebKit's navigation type "link clicked"
  bool user_gesture = false;  // caused by the user's own input
  bool modified = false;      // Ctrl or Shift held
};

enum class NavigationVerdict { Load, OpenOutside, Refuse };

NavigationVerdict decide_navigation(const NavigationRequest& request);

// What the log says of a refused address: its scheme and host, never its path or query.
std::string navigation_log_origin(std::string_view uri);

}  // namespace kivo::shell
