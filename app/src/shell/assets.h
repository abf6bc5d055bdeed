#pragma once
// The page files compiled into the program: a table of {URL path, brotli stream} rows made at
// build time from the page build's folder, decoded once at start-up and served from memory.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace kivo::shell {

struct AssetRow {
  std::string_view path;                 // "/index.html", "/assets/main-1a2b3c4d.js", ...
  std::span<const std::uint8_t> brotli;  // the file as one plain brotli stream
};

// The table linked into the program (generated from the pages folder by kivo_asset_pack).
std::span<const AssetRow> embedded_asset_table();

struct PageFile {
  std::string content_type;
  std::string bytes;
};

class PageAssets {
 public:
  PageAssets() = default;
  // Decodes every row; the first row that does not decode (or a path seen twice) is the error.
  static std::expected<PageAssets, std::string> decode(std::span<const AssetRow> rows);
  // From files already in memory (tests and tools): path -> bytes.
  static PageAssets from_files(std::map<std::string, std::string> files);

  // The lookup rule of the page scheme: the path without its leading "/" ("" is "index.html"),
  // then that path + ".html", + "/index.html", and finally "index.html". Null only when the
  // table has no "index.html" either.
  const PageFile* lookup(std::string_view request_path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string, PageFile, std::less<>> files_;  // keyed without the leading "/"
};

// By extension: HTML, scripts, style sheets, SVG, icons, and octet-stream for the rest.
std::string content_type_for(std::string_view path);

}  // namespace kivo::shell
