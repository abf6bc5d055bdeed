# The calendar integration: SQLite for the event cache, OpenSSL for PKCE, libsecret for the
# keyring, and the build settings as a header generated into the build tree. The Google client
# secret comes only from the cache variable (-D or an untracked CMakeUserPresets.json), never
# from the repository, and is written nowhere but that generated header.
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
set(KIVO_GOOGLE_CLIENT_ID "" CACHE STRING "OAuth client id of the Google desktop client")
set(KIVO_GOOGLE_CLIENT_SECRET "" CACHE STRING "OAuth client secret of the Google desktop client")
set(KIVO_MICROSOFT_CLIENT_ID "" CACHE STRING "Application (client) id registered with the Microsoft identity platform")
set(KIVO_GOOGLE_ACCOUNTS_BASE "https://accounts.google.com" CACHE STRING "Google consent page host")
set(KIVO_GOOGLE_TOKEN_BASE "https://oauth2.googleapis.com" CACHE STRING "Google token host")
set(KIVO_GOOGLE_API_BASE "https://www.googleapis.com" CACHE STRING "Google user-info and Calendar API host")
set(KIVO_MICROSOFT_LOGIN_BASE "https://login.microsoftonline.com" CACHE STRING "Microsoft identity platform host")
set(KIVO_MICROSOFT_GRAPH_BASE "https://graph.microsoft.com" CACHE STRING "Microsoft Graph host")
set(KIVO_ZOOM_DOMAIN "zoom.us" CACHE STRING "Zoom meeting domain")
set(KIVO_TEAMS_DOMAIN "teams.microsoft.com" CACHE STRING "Microsoft Teams (work and school) domain")
set(KIVO_TEAMS_PERSONAL_DOMAIN "teams.live.com" CACHE STRING "Microsoft Teams (personal) domain")
set(KIVO_GOOGLE_MEET_DOMAIN "meet.google.com" CACHE STRING "Google Meet domain")
set(KIVO_WEBEX_DOMAIN "webex.com" CACHE STRING "Webex domain")
mark_as_advanced(KIVO_GOOGLE_CLIENT_SECRET)
foreach(v GOOGLE_CLIENT_ID GOOGLE_CLIENT_SECRET MICROSOFT_CLIENT_ID GOOGLE_ACCOUNTS_BASE GOOGLE_TOKEN_BASE
          GOOGLE_API_BASE MICROSOFT_LOGIN_BASE MICROSOFT_GRAPH_BASE ZOOM_DOMAIN TEAMS_DOMAIN
          TEAMS_PERSONAL_DOMAIN GOOGLE_MEET_DOMAIN WEBEX_DOMAIN)
  # As the text of a C++ string literal.
  string(REPLACE "\\" "\\\\" text "${KIVO_${v}}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(KIVO_${v}_CXX "${text}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/calendar/build_settings.h @ONLY)
target_include_directories(kivo_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(kivo_core PUBLIC SQLite::SQLite3 OpenSSL::Crypto)
target_link_libraries(kivo_platform PUBLIC PkgConfig::LIBSECRET)
