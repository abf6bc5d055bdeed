#pragma once
// Small readers that compose the strict JSON field tables for the transcription records.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace kivo::transcription::records {

// A fresh record read from an object with its field table.
template <class R, std::size_t N>
json::Decoded<R> read(const json::Node& node, std::string_view what, const std::array<json::Field<R>, N>& fields) {
  R record{};
  if (auto r = json::read_object<R>(node, what, fields, record); !r) return std::unexpected(r.error());
  return record;
}

// A list, each item read with `item` (a callable from a node to json::Decoded<T>).
template <class T, class Reader>
json::Decoded<std::vector<T>> read_list(const json::Node& node, Reader item) {
  if (!node.is_array()) return std::unexpected(json::invalid_type(node, "a sequence"));
  std::vector<T> out;
  out.reserve(node.items.size());
  for (const auto& i : node.items) {
    auto v = item(i);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// A value that may be null, which means absent.
template <class T, class Reader>
json::Decoded<std::optional<T>> read_nullable(const json::Node& node, Reader reader) {
  if (node.is_null()) return std::optional<T>{};
  auto v = reader(node);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

// A field bound to a member and read with any reader giving json::Decoded of the member's type.
template <class R, class T, class Reader>
json::Field<R> field(std::string_view key, T R::*member, Reader reader, bool required) {
  return json::Field<R>{key, required, [member, reader](R& r, const json::Node& n) -> json::Decoded<void> {
                          auto v = reader(n);
                          if (!v) return std::unexpected(v.error());
                          r.*member = std::move(*v);
                          return {};
                        }};
}

}  // namespace kivo::transcription::records
