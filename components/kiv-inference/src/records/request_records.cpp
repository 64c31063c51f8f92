// Record descriptions of the classify, embed, search and fetch records.
#include "kiv/inference/records/classify_request.hpp"
#include "kiv/inference/records/embed_request.hpp"
#include "kiv/inference/records/search_records.hpp"
#include "kiv/json/record.hpp"

namespace kiv::inference {

// None of the three members has a default, in contrast to EmbedRequest, whose model may be left
// out.
KIV_JSON_DEFINE(ClassifyRequest, "ClassifyRequest",
                field("text", &ClassifyRequest::text),
                field("labels", &ClassifyRequest::labels),
                field("model", &ClassifyRequest::model));

KIV_JSON_DEFINE(EmbedRequest, "EmbedRequest",
                field("texts", &EmbedRequest::texts),
                field("model", &EmbedRequest::model).or_default(),
                field("instruction", &EmbedRequest::instruction).or_default(),
                field("is_query", &EmbedRequest::is_query).or_default());

// The count is stored as the caller gave it, zero included; limiting it is left to
// clamp_search_results.
KIV_JSON_DEFINE(SearchRequest, "SearchRequest",
                field("query", &SearchRequest::query),
                field("max_results", &SearchRequest::max_results).or_default());

// Turns the optional count into one that lies between 1 and kMaxSearchResults whenever the caller
// states it: 0 becomes 1, a count above the maximum becomes the maximum, and others pass
// unchanged. Only a missing count selects kDefaultSearchResults, so zero does not mean "use the
// default".
std::uint32_t clamp_search_results(std::optional<std::uint32_t> max_results) noexcept {
  if (!max_results) return kDefaultSearchResults;
  if (*max_results == 0) return 1;
  return *max_results > kMaxSearchResults ? kMaxSearchResults : *max_results;
}

KIV_JSON_DEFINE(FetchRequest, "FetchRequest", field("url", &FetchRequest::url));

// A hit without a known date omits published_date; the score and the other members are always
// written.
KIV_JSON_DEFINE(SearchHit, "SearchHit",
                field("title", &SearchHit::title),
                field("url", &SearchHit::url),
                field("snippet", &SearchHit::snippet),
                field("score", &SearchHit::score),
                field("published_date", &SearchHit::published_date).skip_if_none());

KIV_JSON_DEFINE(SearchResponse, "SearchResponse",
                field("query", &SearchResponse::query),
                field("results", &SearchResponse::results),
                field("source", &SearchResponse::source));

// The title is left out when there is none, while status and content_type are always written
// beside the text.
KIV_JSON_DEFINE(FetchResponse, "FetchResponse",
                field("url", &FetchResponse::url),
                field("status", &FetchResponse::status),
                field("content_type", &FetchResponse::content_type),
                field("title", &FetchResponse::title).skip_if_none(),
                field("text", &FetchResponse::text));

}  // namespace kiv::inference
