/*
 * Builds the engine's Runtime and provides the coroutines that change it afterwards: installing an
 * executor, registering tools and opening sessions. The state store, event log and policy list
 * come in from outside and can be shared between runtimes, while the tool registry, rate limiter,
 * result cache, ledgers, handles and session policies are made anew for each one. The coroutines
 * do their work when awaited, not when called.
 */
#include "kiv/engine/runtime.hpp"

#include <stdexcept>
#include <utility>

#include "builtin_tools.hpp"
#include "execution/process_action.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/json/short_id.hpp"

namespace kiv::engine {

std::shared_ptr<SharedMemoryEngine> share_memory_engine(std::shared_ptr<MemoryEngine> engine) {
  return std::make_shared<SharedMemoryEngine>(std::move(engine));
}

// The clock must outlive the services made here; the handle registry, for one, keeps its address.
Runtime::Runtime(std::shared_ptr<state::StateStore> state_store,
                 std::shared_ptr<SharedEventLog> log, std::shared_ptr<PolicyList> policy_list,
                 const base::Clock& clk)
    : clock(clk), state(std::move(state_store)), event_log(std::move(log)) {
  surface.tools = std::make_shared<base::RwLocked<ToolRegistry>>();
  surface.rate_limits = std::make_shared<RateLimiter>(clk);
  surface.result_cache = std::make_shared<ToolResultCache>(clk);
  surface.read_ledgers = new_read_ledgers();
  surface.tool_handles = new_tool_handle_registry(clk);
  governance.policies = std::move(policy_list);
  governance.session_policies = std::make_shared<base::RwLocked<SessionPolicyMap>>();
  // Tests the members because the parameters were moved from above and are null by now, even when
  // the caller passed good pointers.
  if (!state || !event_log || !governance.policies) {
    throw std::invalid_argument("runtime needs a state store, an event log and a policy list");
  }
}

Runtime::~Runtime() = default;

std::shared_ptr<Runtime> new_runtime(const base::Clock& clock) {
  auto state = std::make_shared<state::StateStore>(clock);
  auto event_log = std::make_shared<SharedEventLog>(std::in_place, clock);
  auto policies = std::make_shared<PolicyList>();
  return std::make_shared<Runtime>(std::move(state), std::move(event_log), std::move(policies),
                                   clock);
}

std::shared_ptr<Runtime> new_runtime_with_shared(std::shared_ptr<state::StateStore> state,
                                                 std::shared_ptr<SharedEventLog> event_log,
                                                 std::shared_ptr<PolicyList> policies,
                                                 const base::Clock& clock) {
  return std::make_shared<Runtime>(std::move(state), std::move(event_log), std::move(policies),
                                   clock);
}

boost::asio::awaitable<void> with_tool_executor(Runtime& runtime,
                                                std::shared_ptr<ToolExecutor> executor) {
  // The replaced executor is released here, outside the slot.
  std::shared_ptr<ToolExecutor> previous = runtime.attachments.tool_executor.exchange(std::move(executor));
  co_return;
}

// The returned pointer shares ownership, so a caller can finish with this executor even if
// with_tool_executor replaces it meanwhile.
boost::asio::awaitable<std::shared_ptr<ToolExecutor>> current_tool_executor(Runtime& runtime) {
  co_return runtime.attachments.tool_executor.get();
}

boost::asio::awaitable<void> register_tool_schema(Runtime& runtime, ir::ToolSchema schema) {
  // The limit is checked before anything is stored, so a rejected schema leaves the cache, the
  // limiter and the registry as they were.
  if (schema.rate_limit) {
    if (auto problem = check_rate_limit(schema.name, *schema.rate_limit)) {
      throw InvalidRateLimit(*problem);
    }
  }
  // The time to live and the limit are set before the tool enters the registry, so a caller that
  // finds a new tool there also finds its settings in force.
  if (schema.cache_ttl_secs) {
    co_await set_cache_ttl(*runtime.surface.result_cache, schema.name, *schema.cache_ttl_secs);
  }
  if (schema.rate_limit) {
    co_await set_rate_limit(*runtime.surface.rate_limits, schema.name, *schema.rate_limit);
  }
  auto tools = co_await runtime.surface.tools->write();
  // The move comes last because the calls above still read schema.name.
  tools->insert(std::move(schema));
}

boost::asio::awaitable<void> register_tool(Runtime& runtime, std::string name) {
  co_await register_tool_schema(runtime, ir::tool_schema_named(std::move(name)));
}

boost::asio::awaitable<std::string> open_session(Runtime& runtime) {
  std::string id = json::uuid_v4();
  auto sessions = co_await runtime.governance.session_policies->write();
  // The id is copied into the map since it is also returned. The session starts with an empty
  // policy list of its own.
  sessions->emplace(id, std::make_shared<PolicyList>());
  co_return id;
}


}  // namespace kiv::engine
