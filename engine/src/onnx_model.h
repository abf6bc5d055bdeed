#pragma once
// What the engine needs to know of an ONNX model file before the library sees it: its metadata entries and
// how many outputs its graph has. Read straight from the protobuf wire format, without a protobuf library.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kivo::live_engine {

struct OnnxModelSummary {
  std::map<std::string, std::string> metadata;  // ModelProto.metadata_props; a later duplicate key wins
  std::size_t graph_outputs = 0;
};

// None when the file cannot be read or is not an ONNX model: every field of the model must be well formed up
// to the file's end, and it must carry an IR version and a graph. Large weights are skipped, not read.
std::optional<OnnxModelSummary> read_onnx_model(const std::filesystem::path& path);

}  // namespace kivo::live_engine
