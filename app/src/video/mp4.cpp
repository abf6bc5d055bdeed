#include "video/mp4.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <span>

#include "child_job.h"
#include "platform/filesystem.h"
#include "util/text.h"

namespace kivo::video {

namespace fs = std::filesystem;

namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t u32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint64_t u64(Bytes b, std::size_t at) { return std::uint64_t{u32(b, at)} << 32 | u32(b, at + 4); }
std::uint16_t u16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

std::string type_of(Bytes b, std::size_t at) { return std::string(reinterpret_cast<const char*>(b.data() + at), 4); }

bool printable_type(const std::string& t) {
  return std::ranges::all_of(t, [](char c) { return c >= 0x20 && c < 0x7F; });
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A box in the file: its type and where its payload lies. Only the headers of the boxes on the
// way and the few small boxes that are read are taken from the disk, so even a long video's
// index costs a few small reads.
struct Box {
  std::string type;
  std::uint64_t payload = 0;  // offset of the payload
  std::uint64_t end = 0;      // offset just past the box
  bool whole = true;          // the box ends within its parent (the file, at the top)
  std::uint64_t size() const { return end - payload; }
};

class Mp4File {
 public:
  Mp4File(std::FILE* f, std::uint64_t size) : f_(f), size_(size) {}
  std::uint64_t size() const { return size_; }

  bool read(std::uint64_t at, std::uint8_t* out, std::size_t n) {
    if (at > size_ || n > size_ - at) return false;
    if (std::fseek(f_.get(), static_cast<long>(at), SEEK_SET) != 0) return false;
    return std::fread(out, 1, n, f_.get()) == n;
  }
  // Up to `limit` bytes of a payload; none when it is longer.
  std::optional<std::vector<std::uint8_t>> payload(const Box& b, std::uint64_t limit) {
    if (!b.whole || b.size() > limit) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(b.size()));
    if (!read(b.payload, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
  }
  // The box at `at` within [.., end); none when no header fits or the header is not one.
  std::optional<Box> box_at(std::uint64_t at, std::uint64_t end) {
    std::array<std::uint8_t, 16> head{};
    if (end - at < 8 || !read(at, head.data(), 8)) return std::nullopt;
    std::uint64_t size = u32(head, 0);
    std::uint64_t header = 8;
    if (size == 1) {
      if (end - at < 16 || !read(at + 8, head.data() + 8, 8)) return std::nullopt;
      size = u64(head, 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    Box b{type_of(head, 4), at + header, 0, true};
    if (size < header || !printable_type(b.type)) return std::nullopt;
    b.whole = size <= end - at;
    b.end = b.whole ? at + size : end;
    return b;
  }
  std::vector<Box> children(const Box& parent) {
    std::vector<Box> out;
    for (std::uint64_t at = parent.payload; at < parent.end;) {
      auto b = box_at(at, parent.end);
      if (!b || !b->whole) break;
      out.push_back(*b);
      at = b->end;
    }
    return out;
  }
  std::optional<Box> child(const Box& parent, std::string_view type) {
    for (auto& c : children(parent)) {
      if (c.type == type) return c;
    }
    return std::nullopt;
  }
  std::optional<Box> descend(const Box& box, std::initializer_list<std::string_view> path) {
    std::optional<Box> at = box;
    for (auto type : path) {
      at = child(*at, type);
      if (!at) return std::nullopt;
    }
    return at;
  }
  // The first `n` bytes of a box's payload; none when it is shorter.
  std::optional<std::vector<std::uint8_t>> head(const std::optional<Box>& b, std::size_t n) {
    if (!b || b->size() < n) return std::nullopt;
    std::vector<std::uint8_t> bytes(n);
    if (!read(b->payload, bytes.data(), n)) return std::nullopt;
    return bytes;
  }

 private:
  std::unique_ptr<std::FILE, FileCloser> f_;
  std::uint64_t size_;
};

// Time-to-sample tables of more entries than this are not read for the frame rate (a steady
// rate has one entry, a lead-in adds two).
constexpr std::uint64_t kMaxTimingBytes = 1ULL << 20;
constexpr std::uint64_t kMaxFragmentIndexBytes = 4ULL << 20;

struct Track {
  std::uint32_t id = 0;
  std::uint64_t frames = 0;
  platform::FrameSize size{};
  std::string codec;
  std::uint32_t frame_rate = 0;
  double duration_seconds = 0;
};

// The first video track of a moov box.
std::optional<Track> video_track(Mp4File& file, const Box& moov) {
  for (auto& trak : file.children(moov)) {
    if (trak.type != "trak") continue;
    auto hdlr = file.head(file.descend(trak, {"mdia", "hdlr"}), 12);
    if (!hdlr || type_of(*hdlr, 8) != "vide") continue;
    Track t;
    if (auto tkhd = file.head(file.child(trak, "tkhd"), 24)) {
      t.id = u32(*tkhd, (*tkhd)[0] == 1 ? 20 : 12);
    }
    std::uint32_t timescale = 0;
    auto mdhd_box = file.descend(trak, {"mdia", "mdhd"});
    if (auto v1 = file.head(mdhd_box, 32); v1 && (*v1)[0] == 1) {
      timescale = u32(*v1, 20);
      if (timescale) t.duration_seconds = static_cast<double>(u64(*v1, 24)) / timescale;
    } else if (auto v0 = file.head(mdhd_box, 20); v0 && (*v0)[0] == 0) {
      timescale = u32(*v0, 12);
      if (timescale) t.duration_seconds = static_cast<double>(u32(*v0, 16)) / timescale;
    }
    auto stbl = file.descend(trak, {"mdia", "minf", "stbl"});
    if (!stbl) return t;
    if (auto stsd = file.child(*stbl, "stsd"); stsd && stsd->size() >= 8) {
      if (auto entry = file.box_at(stsd->payload + 8, stsd->end); entry && entry->whole) {
        t.codec = entry->type == "avc1" || entry->type == "avc3" ? "h264" : entry->type;
        if (auto visual = file.head(entry, 28)) t.size = {u16(*visual, 24), u16(*visual, 26)};
      }
    }
    if (auto stsz = file.head(file.child(*stbl, "stsz"), 12)) {
      t.frames = u32(*stsz, 8);
    } else if (auto stz2 = file.head(file.child(*stbl, "stz2"), 12)) {
      t.frames = u32(*stz2, 8);
    }
    auto stts_box = file.child(*stbl, "stts");
    if (auto stts = stts_box ? file.payload(*stts_box, kMaxTimingBytes) : std::nullopt;
        stts && stts->size() >= 8 && timescale) {
      // The spacing most frames have: a lead-in of black is two long frames among many short.
      std::map<std::uint32_t, std::uint64_t> spacing;
      const std::size_t n = std::min<std::size_t>(u32(*stts, 4), (stts->size() - 8) / 8);
      for (std::size_t i = 0; i < n; ++i) spacing[u32(*stts, 8 + 8 * i + 4)] += u32(*stts, 8 + 8 * i);
      auto most = std::ranges::max_element(spacing, {}, [](const auto& kv) { return kv.second; });
      if (most != spacing.end() && most->first > 0) {
        t.frame_rate = static_cast<std::uint32_t>(std::lround(static_cast<double>(timescale) / most->first));
      }
    }
    return t;
  }
  return std::nullopt;
}

// Frames a moof box lists for the track (all tracks when its id is unknown).
std::uint64_t fragment_frames(Bytes moof, std::uint32_t track) {
  // The fragment index is small and read whole; its boxes are walked in memory.
  auto walk = [](Bytes parent, auto&& visit) {
    std::size_t at = 0;
    while (at + 8 <= parent.size()) {
      std::uint64_t size = u32(parent, at);
      if (size < 8 || size > parent.size() - at) break;
      visit(type_of(parent, at + 4), parent.subspan(at + 8, static_cast<std::size_t>(size) - 8));
      at += static_cast<std::size_t>(size);
    }
  };
  std::uint64_t frames = 0;
  walk(moof, [&](const std::string& type, Bytes traf) {
    if (type != "traf") return;
    std::uint64_t in_traf = 0;
    bool ours = true;
    walk(traf, [&](const std::string& t, Bytes b) {
      if (t == "tfhd" && b.size() >= 8 && track && u32(b, 4) != track) ours = false;
      if (t == "trun" && b.size() >= 8) in_traf += u32(b, 4);
    });
    if (ours) frames += in_traf;
  });
  return frames;
}

// Reads the file's boxes; with `stop_at_fragment`, the walk ends at the first fragment (the
// file does not play as it is, whatever follows).
std::expected<Mp4Video, std::string> scan(const fs::path& path, bool stop_at_fragment) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(text::to_valid_utf8(ec.message()));
  if (fs::is_symlink(status)) return std::unexpected(std::string("a link, not a file of ours"));
  auto opened = platform::open_regular_for_reading(path);
  if (!opened) return std::unexpected(opened.error().to_string());
  std::unique_ptr<std::FILE, FileCloser> guard(*opened);
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(text::to_valid_utf8(ec.message()));
  Mp4File file(guard.release(), size);

  Mp4Video v;
  bool seen_mdat = false;
  std::uint32_t track_id = 0;
  std::uint64_t pending = 0;  // frames of the last fragment, until its data is seen whole
  for (std::uint64_t at = 0; at < size;) {
    auto box = file.box_at(at, size);
    if (!box) {
      if (at == 0 && size >= 8) return std::unexpected(std::string("not an MP4 file"));
      v.truncated = true;
      break;
    }
    if (at == 0 && box->type != "ftyp") return std::unexpected(std::string("not an MP4 file"));
    if (!box->whole) v.truncated = true;
    if (box->type == "moov" && !v.has_index) {
      if (!box->whole) break;
      v.has_index = true;
      v.index_first = !seen_mdat;
      if (auto t = video_track(file, *box)) {
        track_id = t->id;
        v.indexed_frames = t->frames;
        v.size = t->size;
        v.codec = std::move(t->codec);
        v.frame_rate = t->frame_rate;
        v.duration_seconds = t->duration_seconds;
      }
    } else if (box->type == "moof") {
      v.fragmented = true;
      if (stop_at_fragment) break;
      auto bytes = file.payload(*box, kMaxFragmentIndexBytes);
      pending = bytes ? fragment_frames(*bytes, track_id) : 0;
    } else if (box->type == "mdat") {
      seen_mdat = true;
      if (box->whole) v.fragment_frames += pending;
      pending = 0;
    }
    if (!box->whole) break;
    at = box->end;
  }
  return v;
}

}  // namespace

fs::path video_work_path(const fs::path& video) {
  return video.has_parent_path() ? video.parent_path() / kVideoWorkFile : fs::path(kVideoWorkFile);
}

std::expected<Mp4Video, std::string> read_mp4_video(const fs::path& file) { return scan(file, false); }

bool plays_as_video(const fs::path& file) {
  auto v = scan(file, true);
  return v && v->plays();
}

std::vector<std::string> index_first_args(const fs::path& in, const fs::path& out) {
  return {"-hide_banner", "-nostdin",
          "-i",           text::to_valid_utf8(in.string()),
          "-map",         "0",
          "-c",           "copy",
          "-movflags",    "+faststart",
          "-f",           "mp4",
          "-y",           text::to_valid_utf8(out.string())};
}

namespace {

// Makes what a rename put in place survive a power cut: the file's data, then the folder's entry.
std::expected<void, std::string> flush_in_place(const fs::path& file) {
  if (auto synced = platform::sync_file(file); !synced) {
    return std::unexpected("cannot flush " + text::to_valid_utf8(file.filename().string()) + ": " +
                           synced.error().to_string());
  }
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (auto synced = platform::sync_dir(folder); !synced) {
    return std::unexpected("cannot flush the folder of " + text::to_valid_utf8(file.filename().string()) + ": " +
                           synced.error().to_string());
  }
  return {};
}

}  // namespace

std::expected<Mp4Video, std::string> restore_video(const fs::path& work, const fs::path& video,
                                                   const audio::FfmpegEnv& ffmpeg) {
  auto before = read_mp4_video(work);
  if (!before) return std::unexpected(before.error());
  const std::uint64_t frames = before->frames_held();
  if (frames == 0) return std::unexpected(std::string("it holds no frame"));
  std::error_code ec;
  // Made before a kill that came between the rename and the removal of the work file.
  if (auto made = read_mp4_video(video); made && made->plays() && made->index_first && made->indexed_frames >= frames) {
    if (auto flushed = flush_in_place(video); !flushed) return std::unexpected(flushed.error());
    fs::remove(work, ec);
    return made;
  }

  const fs::path partial = audio::partial_output_path(video);
  auto fail = [&](std::string why) {
    fs::remove(partial, ec);
    return std::unexpected(std::move(why));
  };
  if (auto claimed = platform::claim_output_file(partial); !claimed) {
    return std::unexpected("cannot create " + text::to_valid_utf8(partial.filename().string()) + ": " +
                           claimed.error().to_string());
  }
  auto ran =
      output_tied(platform::Command{ffmpeg.program(), index_first_args(work, partial), std::nullopt}, ffmpeg.limit);
  if (!ran) return fail("Failed to run ffmpeg: " + ran.error().to_string());
  const std::string report = text::to_valid_utf8(ran->stderr_data);
  if (!ran->status.success()) {
    std::string line = ffmpeg_write_failure(report);
    if (line.empty()) line = ffmpeg_last_message(report);
    return fail("ffmpeg ended with " + ran->status.to_string() + (line.empty() ? "" : ": " + line));
  }
  // ffmpeg may end well after it could not write the end of the file (a disk that filled while
  // it moved the index to the front); its own line says so.
  if (std::string line = ffmpeg_write_failure(report); !line.empty())
    return fail("ffmpeg could not write the copy: " + line);
  auto after = read_mp4_video(partial);
  if (!after) return fail("the copy cannot be read: " + after.error());
  if (!after->plays() || !after->index_first) return fail("the copy is not a plain MP4 with its index first");
  if (after->indexed_frames < frames) {
    return fail(fmt::format("the copy holds {} of its {} frames", after->indexed_frames, frames));
  }
  // The work file is the only copy of the video until the finished one is on the disk.
  if (auto synced = platform::sync_file(partial); !synced) {
    return fail("cannot flush " + text::to_valid_utf8(partial.filename().string()) + ": " + synced.error().to_string());
  }
  fs::rename(partial, video, ec);
  if (ec) return fail("the copy cannot be renamed to " + text::to_valid_utf8(video.filename().string()));
  if (auto flushed = flush_in_place(video); !flushed) return std::unexpected(flushed.error());
  fs::remove(work, ec);
  return after;
}

std::string ffmpeg_write_failure(std::string_view report) {
  for (std::string_view piece : text::split(report, '\n')) {
    for (std::string_view part : text::split(piece, '\r')) {
      std::string line = text::trim(part);
      for (std::string_view mark : {"Error writing trailer of ", "Error closing file ", "Could not write header",
                                    "av_interleaved_write_frame()"}) {
        if (line.find(mark) != std::string::npos) return std::string(text::utf8_prefix(line, 300));
      }
    }
  }
  return {};
}

std::string ffmpeg_last_message(std::string_view report) {
  std::string closing;
  std::size_t end = report.size();
  while (end > 0) {
    std::size_t start = report.find_last_of("\r\n", end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string line = text::trim(report.substr(start, end - start));
    // ffmpeg's closing word comes after the line that says what went wrong.
    if (line == "Conversion failed!" && closing.empty()) {
      closing = line;
    } else if (!line.empty() && !line.starts_with("frame=")) {
      return line;
    }
    if (start == 0) break;
    end = start - 1;
  }
  return closing;
}

}  // namespace kivo::video
