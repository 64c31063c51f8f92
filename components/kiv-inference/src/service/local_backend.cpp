// The service's local backend over a loaded GGUF model: each request is rendered with ChatML and
// run through the local generation loop. A build without the tensor library refuses the load.
#include "kiv/inference/backend/local_model.hpp"
#include "kiv/inference/service/service.hpp"

namespace kiv::inference {
namespace {

class GgufLocalBackend final : public LocalBackend {
 public:
  explicit GgufLocalBackend(std::unique_ptr<LocalModel> model) : model_(std::move(model)) {}
  LocalGeneration generate(const GenerateRequest& request) override { return run_local_generation(request, *model_); }

 private:
  std::unique_ptr<LocalModel> model_;
};

}  // namespace

std::shared_ptr<LocalBackend> load_gguf_local_backend(const std::filesystem::path& directory,
                                                      std::optional<LocalDevice> device) {
  return std::make_shared<GgufLocalBackend>(load_gguf_model(directory, device.value_or(LocalDevice::cpu)));
}

}  // namespace kiv::inference
