/*
 * Classifies a text by asking a local chat model for a bare category name and matching its
 * free-text answer against the labels. Control runs from the prompt through one generation to
 * score_labels; the awaitable entry point does this inside one blocking job and shapes the reply
 * afterwards. The numbers put before the labels serve the prompt and play no part in scoring.
 */
#include "tasks/classify/local_classify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::inference {
namespace {

// Splits at Unicode white space; an invalid sequence stays part of its word. At the second of two
// spaces in a row i equals start, so no empty word is added. The views point into text, which must
// outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const auto d = base::utf8::decode(text, i);
    if (d.valid && base::utf8::is_white_space(d.code_point)) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + d.length;
    }
    i += d.length;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::string classification_model_id(const ClassifyRequest& request, const std::optional<std::string>& configured,
                                    std::uint64_t memory_cap_mib, std::span<const LocalModelEntry> local_models) {
  if (request.model) return *request.model;
  if (configured) return *configured;
  std::string model = route_small_task(memory_cap_mib, local_models);
  base::diag::debug("kiv_inference", "auto-routed classify request", {{"model", model}});
  return model;
}

std::string format_numbered_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += fmt::format("{}. {}", i + 1, lines[i]);
  }
  return out;
}

std::string classification_prompt(std::string_view text, const std::vector<std::string>& labels) {
  return fmt::format(
      "Classify the following text into one of these categories:\n{}\n\nText: {}\n\nRespond with ONLY the "
      "category name, nothing else.",
      format_numbered_lines(labels), text);
}

GenerateRequest classification_generate_request(const ClassifyRequest& request) {
  GenerateRequest generate;
  generate.prompt = classification_prompt(request.text, request.labels);
  generate.model = request.model;
  // At temperature 0 sample_next_token_with takes the largest logit and returns before it looks at
  // top_p or top_k.
  generate.params.temperature = 0.0;
  generate.params.top_p = 0.9;
  generate.params.top_k = 0;
  generate.params.max_tokens.value = 32;
  return generate;
}

std::vector<Classification> score_labels(const std::vector<std::string>& labels, std::string_view answer) {
  const std::string a = base::utf8::to_lower(base::utf8::trim_white_space(answer));
  std::vector<Classification> out;
  out.reserve(labels.size());
  for (const auto& label : labels) {
    const std::string l = base::utf8::to_lower(label);
    double score = 0.0;
    // For the answer "World News" the label "world news" gets 1.0 and "news" 0.8; divided by their
    // sum of 1.8 they end at about 0.56 and 0.44.
    if (l == a) {
      score = 1.0;
    } else if (a.find(l) != std::string::npos) {
      score = 0.8;
    } else {
      const auto ws = words(l);
      // For the answer "Support" the label "technical support" has one word of two, so 0.5 x 1 / 2
      // = 0.25. A label without words keeps 0, which avoids a division by zero.
      if (!ws.empty()) {
        const auto found = std::count_if(ws.begin(), ws.end(), [&](std::string_view w) { return a.find(w) != std::string::npos; });
        score = 0.5 * static_cast<double>(found) / static_cast<double>(ws.size());
      }
    }
    out.push_back({label, score});
  }
  std::stable_sort(out.begin(), out.end(), [](const Classification& x, const Classification& y) { return x.score > y.score; });
  double sum = 0.0;
  for (const auto& c : out) sum += c.score;
  // When no label matched, the sum is 0 and the scores stay 0 instead of becoming NaN.
  if (sum > 0.0)
    for (auto& c : out) c.score /= sum;
  return out;
}

std::vector<Classification> classify_with_local_model(const ClassifyRequest& request, LocalTextModel& model) {
  const LocalGeneration generation = run_local_generation(classification_generate_request(request), model);
  return score_labels(request.labels, generation.text);
}

boost::asio::awaitable<kiv::json::Value> classify_on_blocking_pool(ClassifyRequest request, LocalTextModel& model) {
  // The job owns the request but refers to the model, which must therefore live until the job
  // ends.
  auto job = [request = std::move(request), &model] { return classify_with_local_model(request, model); };
  const auto entries = co_await base::run_blocking(std::move(job));
  co_return classify_reply(entries);
}

}  // namespace kiv::inference
