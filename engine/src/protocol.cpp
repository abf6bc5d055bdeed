/*
 * Writes messages as JSON lines and reads binary audio frames. On the way out, emit_message has
 * serialise pick the Serialiser overload for the message, then Output adds the line feed and calls
 * its sink under the lock. On the way in, read_frames loops on the caller's thread, checks each
 * header and passes the samples to deliver. A bad header is answered through the same output
 * before reading ends.
 */
#include "protocol.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "json_line.h"

namespace kivo::live_engine {
namespace {

// std::visit needs an overload for every alternative of EngineMessage, so a new message type does
// not compile until it has one here.
struct Serialiser {
  std::string operator()(const ReadyMessage& m) const {
    return JsonLine()
        .text("kind", "ready")
        .text("engine", m.engine)
        .text("model", m.model)
        .optional_integer("speaker_dim", m.speaker_dim)
        .finish();
  }
  std::string operator()(const PartialMessage& m) const {
    return JsonLine()
        .text("kind", "partial")
        .unsigned_integer("stream", m.stream)
        .unsigned_integer("seg", m.seg)
        .number("start", m.start)
        .text("text", m.text)
        .finish();
  }
  std::string operator()(const FinalMessage& m) const {
    JsonLine line;
    line.text("kind", "final")
        .unsigned_integer("stream", m.stream)
        .unsigned_integer("seg", m.seg)
        .number("start", m.start)
        .number("end", m.end)
        .text("text", m.text);
    if (m.embedding) line.numbers("embedding", *m.embedding);
    return line.finish();
  }
  std::string operator()(const ErrorMessage& m) const {
    return JsonLine().text("kind", "error").text("message", m.message).finish();
  }
  std::string operator()(const BenchMessage& m) const {
    return JsonLine()
        .text("kind", "bench")
        .unsigned_integer("stream", m.stream)
        .number("audio_secs", m.audio_secs)
        .number("proc_secs", m.proc_secs)
        .number("rtf", m.rtf)
        .optional_number("final_latency_p95", m.final_latency_p95)
        .finish();
  }
};

// Shifts give the same value on any host byte order: the bytes 80 3E 00 00 make 16000.
std::uint32_t little_endian_u32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8 |
         std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::string serialise(const EngineMessage& message) { return std::visit(Serialiser{}, message); }

void Output::write_line(std::string line) {
  line += '\n';
  // The sink runs with the lock held, so it must not call write_line on the same Output: the mutex
  // is not recursive.
  std::lock_guard guard(lock_);
  sink_(line);
}

void emit_message(Output& output, const EngineMessage& message) {
  std::string line;
  try {
    line = serialise(message);
  } catch (const std::exception&) {
    return;  // a line that cannot be built is not written at all
  }
  output.write_line(std::move(line));
}

void read_frames(ByteSource& input, Output& output, const ChunkSink& deliver) {
  for (;;) {
    // One byte for the stream, then the sample count in four. The count is in samples, not bytes:
    // 16000 is followed by 64000 bytes.
    std::byte header[5];
    if (!input.read_exact(header)) return;
    const auto stream = std::to_integer<std::uint8_t>(header[0]);
    const std::uint32_t n = little_endian_u32(header + 1);
    // Tested before the allocation, which keeps a frame to 640000 bytes and the stream number to 0
    // or 1. Frames carry no marker to find the next one by, so reading stops.
    if (stream > 1 || n > kMaxFrameSamples) {
      emit_message(output, ErrorMessage{"bad frame header"});
      return;
    }
    std::vector<float> samples(n);
    if (!input.read_exact(std::as_writable_bytes(std::span(samples)))) return;
    for (auto& s : samples) {
      if constexpr (std::endian::native != std::endian::little)
        s = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(s)));
      // One NaN or infinity spreads through the features and leaves a phrase's embedding all nulls.
      if (!std::isfinite(s)) s = 0.0f;
    }
    if (!deliver(stream, std::move(samples))) return;
  }
}

}  // namespace kivo::live_engine
