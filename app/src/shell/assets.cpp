/*
 * Turns the compiled-in rows into an in-memory map from path to content type and bytes, and
 * answers page requests from it. Rows go through decode, which decompresses them and gives up on
 * the first bad one; files already in memory go through from_files, which decompresses nothing.
 * Both drop one leading "/" from the key, because lookup drops it from the request too. lookup
 * returns a pointer into the map, so it is valid only while the PageAssets object keeps that
 * entry.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace kivo::shell {

namespace {

// All the input is offered at once and the output is drained in 64 KiB pieces, so the decoded size
// need not be known: a 150 KiB file takes at least three passes.
std::expected<std::string, std::string> brotli_decode(std::span<const std::uint8_t> in) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(std::string("out of memory"));
  std::string out;
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is examined, since the pass that reports success can also carry
    // the last bytes.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::unexpected(std::string("bytes after the end of the brotli stream"));
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) {
      return std::unexpected(std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
    }
    // The decoder already had the whole input, so asking for more means the stream stops early; an
    // empty row ends here too.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected(std::string("truncated brotli stream"));
  }
}

std::string_view extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

std::string content_type_for(std::string_view path) {
  auto ext = extension(path);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::expected<PageAssets, std::string> PageAssets::decode(std::span<const AssetRow> rows) {
  PageAssets out;
  for (const auto& row : rows) {
    if (row.path.empty() || row.path.front() != '/') {
      return std::unexpected("asset path " + std::string(row.path) + " does not start with \"/\"");
    }
    auto bytes = brotli_decode(row.brotli);
    if (!bytes) return std::unexpected("asset " + std::string(row.path) + ": " + bytes.error());
    std::string key(row.path.substr(1));
    // Checked first because emplace would silently keep the earlier file.
    if (out.files_.contains(key)) return std::unexpected("asset " + std::string(row.path) + " appears twice");
    out.files_.emplace(std::move(key), PageFile{content_type_for(row.path), std::move(*bytes)});
  }
  return out;
}

PageAssets PageAssets::from_files(std::map<std::string, std::string> files) {
  PageAssets out;
  for (auto& [path, bytes] : files) {
    std::string key = path.starts_with('/') ? path.substr(1) : path;
    out.files_.emplace(key, PageFile{content_type_for(key), std::move(bytes)});
  }
  return out;
}

const PageFile* PageAssets::lookup(std::string_view request_path) const {
  std::string_view path = request_path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  // "/settings" tries "settings", "settings.html", "settings/index.html", then "index.html", so an
  // unknown path gets the start page.
  for (const std::string& candidate :
       {std::string(path), std::string(path) + ".html", std::string(path) + "/index.html", std::string("index.html")}) {
    if (auto it = files_.find(candidate); it != files_.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace kivo::shell
