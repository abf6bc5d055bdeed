#pragma once
// The rules of the recordings' loopback address: which file a request names, and which bytes of
// it a Range header asks for. Kept apart from the sockets so that the tables can be tested.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::shell {

struct RangeAnswer {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;  // inclusive; Partial only
  std::uint64_t last = 0;   // inclusive; Partial only
};

// One "bytes=" range of a file of `size` bytes. No header, another unit, a malformed or a
// multi-part range set: the whole file. A range that starts at or past the end, or a suffix of
// 0 bytes: unsatisfiable. The end is clamped to the last byte.
RangeAnswer parse_range(std::optional<std::string_view> header, std::uint64_t size);

// Percent-decoding of a URL path; nullopt for a broken escape or a decoded NUL byte.
std::optional<std::string> percent_decode(std::string_view text);
// Every byte but the unreserved ones and "/" as %XX.
std::string percent_encode_path(std::string_view path);

enum class MediaRefusal { WrongToken, NotServed };

// The file that a request target "/<token>/<percent-encoded absolute path>" names: only a
// regular file of a kind the pages play whose real path (links resolved) lies directly inside a
// recording's folder, one level below the real "recordings" directory of the storage root.
// Query and fragment are ignored.
std::expected<std::filesystem::path, MediaRefusal> resolve_media_target(std::string_view target, std::string_view token,
                                                                        const std::filesystem::path& storage_root);

// Whether `path` is `root` or lies below it, by whole components (both already real paths).
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

// "audio/mp4" for .m4a, "video/mp4", "audio/wav", ..., else "application/octet-stream".
std::string media_content_type(const std::filesystem::path& file);
// Whether the file is of a kind in the table above (audio and video the pages play).
bool is_served_media(const std::filesystem::path& file);

}  // namespace kivo::shell
