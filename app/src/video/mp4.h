#pragma once
// What an MP4 file holds, read from its boxes without decoding it, and the step that turns the
// fragmented file a capture writes into the plain one a player wants.
//
// While recording, the encoder writes `_recording_video.mp4` as fragments, each a second or so
// of frames with an index of its own, flushed as it is made: whatever has reached the disk when
// the process dies still plays. A player seeks best in a plain file whose one index (moov) comes
// before the frames, so the stop, or the start-up recovery after a crash, copies the fragments'
// frames into `video.mp4` in that layout. `video.mp4` thus only ever names a finished video.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/ffmpeg.h"
#include "platform/screen.h"

namespace kivo::video {

// The encoder's work file beside the recording's video.mp4.
inline constexpr const char* kVideoWorkFile = "_recording_video.mp4";
std::filesystem::path video_work_path(const std::filesystem::path& video);

struct Mp4Video {
  bool has_index = false;             // a moov box (one cut off before it holds no frame one can find)
  bool index_first = false;           // the moov box comes before the first mdat box
  bool fragmented = false;            // moof boxes: frames that only a fragment's own index lists
  bool truncated = false;             // a box runs past the end of the file
  std::uint64_t indexed_frames = 0;   // frames the moov lists for the video track
  std::uint64_t fragment_frames = 0;  // frames of fragments whose data is all in the file
  platform::FrameSize size{};         // of the video track's frames
  std::string codec;                  // "h264", or the sample entry's own four letters
  std::uint32_t frame_rate = 0;       // from the most common spacing of the frames
  double duration_seconds = 0;        // the video track's
  // A plain, whole MP4 whose index lists frames of a video track.
  bool plays() const { return !fragmented && !truncated && indexed_frames > 0; }
  // The frames one can take out of the file as it is.
  std::uint64_t frames_held() const { return fragmented ? fragment_frames : indexed_frames; }
};

// Reads the boxes of a regular file; a link, a pipe or anything else is refused, as is a file
// that is not an MP4 (an empty file is one holding nothing). Reads the index and the fragments'
// headers only, never the frames.
std::expected<Mp4Video, std::string> read_mp4_video(const std::filesystem::path& file);

// Whether `file` is a video a player can show: read_mp4_video says it plays.
bool plays_as_video(const std::filesystem::path& file);

// The arguments (after the executable) that copy the frames of `in` into a plain MP4 at `out`
// with its index first.
std::vector<std::string> index_first_args(const std::filesystem::path& in, const std::filesystem::path& out);

// Turns the work file into `video`: the frames are copied by ffmpeg into a hidden name beside
// it, which replaces `video` only once it plays with its index first and holds every frame of
// the work file's whole fragments; the work file is removed once the finished video and its
// folder entry are flushed to the disk. On failure the work file stays as it was and `video` is
// untouched; a copy ffmpeg could not write (a full disk) is told in ffmpeg's own line. Blocks for
// ffmpeg (at most `ffmpeg.limit`) and for the disk.
std::expected<Mp4Video, std::string> restore_video(const std::filesystem::path& work,
                                                   const std::filesystem::path& video,
                                                   const audio::FfmpegEnv& ffmpeg = {});

// The last line of an ffmpeg report that says something (progress lines do not): what went wrong.
std::string ffmpeg_last_message(std::string_view report);
// The first line of an ffmpeg report that says it could not write its output ("Error writing
// trailer of ...: No space left on device"); empty when there is none.
std::string ffmpeg_write_failure(std::string_view report);

}  // namespace kivo::video
