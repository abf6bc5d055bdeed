/*
 * Builds an Ask result's JSON object, setting its keys as n, question, then phrases.
 */
#include "live/shared.h"

namespace kivo::live {

json::Ordered answer_json(const AskResult& r) {
  json::Ordered o = json::Ordered::object();
  o["n"] = r.n;
  o["question"] = json::optional_string(r.question);
  o["phrases"] = r.phrases;
  return o;
}

}  // namespace kivo::live
