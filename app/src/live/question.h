#pragma once
// Whether a live phrase reads as a question: it ends with "?", or it has at least three words and
// opens with a question word ("can you send the slides").
#include <string_view>

namespace kivo::live {

bool is_question(std::string_view text);

}  // namespace kivo::live
