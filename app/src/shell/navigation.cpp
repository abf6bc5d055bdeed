/*
 * Judges addresses by plain text comparison, without decoding them: one lowered scheme serves both
 * the verdict and the log, while our own origin is matched exactly, case included.
 */
#include "shell/navigation.h"

#include <cctype>

namespace kivo::shell {

namespace {

// Empty when there is no colon or nothing before it; callers take that as having no scheme.
std::string lower_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(uri.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

bool external_scheme_allowed(std::string_view uri) {
  const std::string scheme = lower_scheme(uri);
  if (scheme.empty()) return false;
  if (scheme == "http" || scheme == "https") return uri.substr(scheme.size() + 1).starts_with("//");
  return scheme == "mailto" || scheme == "tel";
}

bool is_our_page(std::string_view uri) {
  return uri == kPageOrigin || (uri.starts_with(kPageOrigin) && uri.substr(kPageOrigin.size()).starts_with('/'));
}

NavigationVerdict decide_navigation(const NavigationRequest& r) {
  // Settled before the outside schemes, so a page of ours never reaches the default handler.
  if (is_our_page(r.uri)) return r.new_window || r.modified ? NavigationVerdict::Refuse : NavigationVerdict::Load;
  if (r.link_clicked && r.user_gesture && external_scheme_allowed(r.uri)) return NavigationVerdict::OpenOutside;
  return NavigationVerdict::Refuse;
}

std::string navigation_log_origin(std::string_view uri) {
  const std::string scheme = lower_scheme(uri);
  if (scheme.empty()) return "(no scheme)";
  std::string_view rest = uri.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return scheme + ":";
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  // Without a delimiter `end` is npos and the whole rest is kept; a rest of a@b:1?q ends up as
  // b:1.
  std::string_view host = rest.substr(0, end);
  // Credentials before the host stay out of the log.
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return scheme + "://" + std::string(host);
}

}  // namespace kivo::shell
