// Web search and page fetch records: the parameters of the inference tools
// "search" (`SearchRequest`) and "web_fetch" (`FetchRequest`), read from JSON;
// and their results (`SearchResponse` with `SearchHit`s, `FetchResponse`),
// written as compact JSON with the keys in declaration order. An absent
// `published_date` or `title` leaves its key out; a score that is not finite
// is written as null. Writing never fails.
//
// Plain values; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::inference {

struct SearchRequest {
  std::string query;
  std::optional<std::uint32_t> max_results;
  bool operator==(const SearchRequest&) const = default;
};
KIV_JSON_DECLARE(SearchRequest);

inline constexpr std::uint32_t kDefaultSearchResults = 5;
inline constexpr std::uint32_t kMaxSearchResults = 20;
// The hit count asked of a search backend: none gives 5, 0 gives 1, above 20 gives 20.
std::uint32_t clamp_search_results(std::optional<std::uint32_t> max_results) noexcept;

struct FetchRequest {
  std::string url;
  bool operator==(const FetchRequest&) const = default;
};
KIV_JSON_DECLARE(FetchRequest);

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;
  double score = 0.0;
  std::optional<std::string> published_date;
  bool operator==(const SearchHit&) const = default;
};
KIV_JSON_DECLARE(SearchHit);

struct SearchResponse {
  std::string query;
  std::vector<SearchHit> results;
  std::string source;  // the backend that answered
  bool operator==(const SearchResponse&) const = default;
};
KIV_JSON_DECLARE(SearchResponse);

struct FetchResponse {
  std::string url;
  std::uint16_t status = 0;
  std::string content_type;
  std::optional<std::string> title;
  std::string text;
  bool operator==(const FetchResponse&) const = default;
};
KIV_JSON_DECLARE(FetchResponse);

}  // namespace kiv::inference
