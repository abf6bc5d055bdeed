#include "onnx_model.h"

#include <cstdint>
#include <fstream>
#include <system_error>

namespace kivo::live_engine {
namespace {

// Field numbers of onnx.proto.
constexpr std::uint64_t kModelIrVersion = 1;
constexpr std::uint64_t kModelGraph = 7;
constexpr std::uint64_t kModelMetadataProps = 14;
constexpr std::uint64_t kGraphOutput = 12;
constexpr std::uint64_t kEntryKey = 1;
constexpr std::uint64_t kEntryValue = 2;

constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLengthDelimited = 2;
constexpr int kFixed32 = 5;
constexpr std::uint64_t kMaxFieldNumber = (std::uint64_t{1} << 29) - 1;
constexpr std::uint64_t kReadThrough = 64 * 1024;

struct Field {
  std::uint64_t number = 0;
  int wire = 0;
  std::uint64_t length = 0;  // of a length-delimited field, whose bytes follow
};

// Walks protobuf fields of a file without reading what it skips; every read is bounded by the end of the
// message it belongs to, so a bad length can never reach past it.
class WireReader {
 public:
  explicit WireReader(std::ifstream& in) : in_(in) {}
  std::uint64_t position() const { return at_; }

  bool varint(std::uint64_t end, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= end) return false;
      const int byte = in_.get();
      if (byte == std::char_traits<char>::eof()) return false;
      ++at_;
      // The tenth byte may only carry the top bit of 64.
      if (shift == 63 && (byte & 0xfe) != 0) return false;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  bool skip(std::uint64_t end, std::uint64_t n) {
    if (n > end - at_) return false;
    // A seek drops the stream's buffer; the many small nodes of a graph are cheaper to read through.
    if (n <= kReadThrough)
      in_.ignore(static_cast<std::streamsize>(n));
    else
      in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    at_ += n;
    return static_cast<bool>(in_);
  }

  bool bytes(std::uint64_t end, std::uint64_t n, std::string& into) {
    if (n > end - at_) return false;
    into.resize(n);
    in_.read(into.data(), static_cast<std::streamsize>(n));
    at_ += n;
    return static_cast<bool>(in_);
  }

  // The next field's key; fixed-width values are skipped here, a varint value is read into `length`.
  bool field(std::uint64_t end, Field& field) {
    std::uint64_t key = 0;
    if (!varint(end, key)) return false;
    field.number = key >> 3;
    field.wire = static_cast<int>(key & 7);
    if (field.number == 0 || field.number > kMaxFieldNumber) return false;
    switch (field.wire) {
      case kVarint:
        return varint(end, field.length);
      case kFixed64:
        return skip(end, 8);
      case kFixed32:
        return skip(end, 4);
      case kLengthDelimited:
        return varint(end, field.length) && field.length <= end - at_;
      default:
        return false;  // groups are not part of ONNX
    }
  }

 private:
  std::ifstream& in_;
  std::uint64_t at_ = 0;
};

// Calls `on` for every field up to `end`; `on` consumes a length-delimited field's bytes or returns
// false. Any field it leaves alone is skipped.
template <typename On>
bool walk(WireReader& reader, std::uint64_t end, On&& on) {
  while (reader.position() < end) {
    Field field;
    if (!reader.field(end, field)) return false;
    const std::uint64_t field_end = reader.position() + (field.wire == kLengthDelimited ? field.length : 0);
    if (!on(field, field_end)) return false;
    if (reader.position() < field_end && !reader.skip(field_end, field_end - reader.position())) return false;
  }
  return reader.position() == end;
}

bool read_entry(WireReader& reader, std::uint64_t end, std::map<std::string, std::string>& metadata) {
  std::string key;
  std::string value;
  const bool ok = walk(reader, end, [&](const Field& field, std::uint64_t field_end) {
    if (field.number != kEntryKey && field.number != kEntryValue) return true;
    if (field.wire != kLengthDelimited) return false;
    return reader.bytes(field_end, field.length, field.number == kEntryKey ? key : value);
  });
  if (ok) metadata[key] = value;
  return ok;
}

bool read_graph(WireReader& reader, std::uint64_t end, std::size_t& outputs) {
  return walk(reader, end, [&](const Field& field, std::uint64_t) {
    if (field.number != kGraphOutput) return true;
    ++outputs;
    return field.wire == kLengthDelimited;
  });
}

}  // namespace

std::optional<OnnxModelSummary> read_onnx_model(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;

  WireReader reader(in);
  OnnxModelSummary summary;
  bool has_ir_version = false;
  bool has_graph = false;
  const bool ok = walk(reader, size, [&](const Field& field, std::uint64_t field_end) {
    switch (field.number) {
      case kModelIrVersion:
        has_ir_version = true;
        return field.wire == kVarint;
      case kModelGraph:
        has_graph = true;
        return field.wire == kLengthDelimited && read_graph(reader, field_end, summary.graph_outputs);
      case kModelMetadataProps:
        return field.wire == kLengthDelimited && read_entry(reader, field_end, summary.metadata);
      default:
        return true;
    }
  });
  if (!ok || !has_ir_version || !has_graph) return std::nullopt;
  return summary;
}

}  // namespace kivo::live_engine
