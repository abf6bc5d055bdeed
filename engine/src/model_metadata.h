#pragma once
// The metadata sherpa-onnx 1.13.8 reads from its model files. On a model without it the library does not
// report a failure: it crashes (no model type) or ends the process (any other key), so the engine checks
// the files first. Each answer is none when the files are fit, else what is wrong with them.
#include <optional>
#include <string>

#include "onnx_model.h"

namespace kivo::live_engine {

// A decoder with more than one output makes the library take the model for a NeMo transducer, whose
// encoder carries other keys and no model type.
std::optional<std::string> transducer_metadata_problem(const OnnxModelSummary& encoder,
                                                       const OnnxModelSummary& decoder);
std::optional<std::string> speaker_metadata_problem(const OnnxModelSummary& model);

std::optional<std::string> transducer_files_problem(const std::string& encoder, const std::string& decoder,
                                                    const std::string& joiner);
std::optional<std::string> speaker_model_problem(const std::string& path);

}  // namespace kivo::live_engine
