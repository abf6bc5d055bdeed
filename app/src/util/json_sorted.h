#pragma once
// Rewriting JSON text in the form a generic value is written in, without building the value.
#include <memory>
#include <string>
#include <string_view>

#include "util/json.h"

namespace kivo::json {

// Appends the compact text of the one JSON value in `text` as `append_compact` writes a plain
// value read from it: the members of every object in ascending byte order of their keys (a key
// given twice keeps its last value), numbers and texts as written there. What `parse` refuses is
// refused with its message, leaving `out` as it was. No tree of the value is built: the text is
// read once and only the members of the objects still open are held, so a long list costs
// little more than its text.
Decoded<void> append_sorted_compact(std::string& out, std::string_view text);

// The same for one text after another, as the lines of a file of one value a line: the reading's
// buffers are set up once and kept for the next text, which is read afresh whatever the one
// before it left open or refused.
class SortedCompactWriter {
 public:
  SortedCompactWriter();
  ~SortedCompactWriter();
  SortedCompactWriter(const SortedCompactWriter&) = delete;
  SortedCompactWriter& operator=(const SortedCompactWriter&) = delete;

  Decoded<void> append(std::string& out, std::string_view text);

 private:
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

}  // namespace kivo::json
