// The "classify" request on the service's local backend: the model is the request's, else the
// configured classification model, else the small-task route's pick; the backend is loaded when
// needed, asked once with the numbered labels at temperature 0, and every label is scored
// against its answer.
#include "kiv/inference/service/service.hpp"
#include "tasks/classify/local_classify.hpp"

namespace kiv::inference {

boost::asio::awaitable<json::Value> run_classification_request(InferenceService& service, ClassifyRequest request) {
  const ServiceConfig& config = service.config();
  std::vector<LocalModelEntry> table;
  if (!request.model && !config.classification_model) table = service.local_model_table();
  const std::string model =
      classification_model_id(request, config.classification_model, config.small_task_memory_cap_mib, table);
  co_await service.ensure_local_backend(model);
  auto generate = service.generate_on_local_backend(classification_generate_request(request));
  const LocalGeneration answer = co_await std::move(generate);
  co_return classify_reply(score_labels(request.labels, answer.text));
}

}  // namespace kiv::inference
