// Model management, upgrade and preference methods of KivRuntime. Methods without a row of
// their own send their method name and params through the shared daemon call.
#include <string>
#include <utility>

#include "bodies.hpp"
#include "daemon_bodies.hpp"

namespace kiv::ffi_python::body {
namespace {

using kiv::json::Value;

Value machine_params(std::string use_case, std::string tier, bool cloud_ok) {
  Value params = Value::object();
  params.set("use_case", Value(std::move(use_case)));
  params.set("tier", Value(std::move(tier)));
  params.set("cloud_ok", Value(cloud_ok));
  return params;
}

}  // namespace

// The result's "path" when it is a string, else the result as JSON text.
Output pull_model(Self self, Text<"name"> name) {
  std::string reply = daemon::call_row<proxy::models_pull>(self, std::move(*name));
  Value result = kiv::json::parse(reply);  // written by the row from a value
  const Value* path = result.find("path");
  if (path != nullptr && path->is_string()) return path->as_string();
  return reply;
}

Output register_model(Self self, Text<"schema_json"> schema_json) {
  Value params = Value::object();
  params.set("schema", daemon::parse(*schema_json, "invalid ModelSchema JSON: {}"));
  return daemon::call_json(self, "models.register", std::move(params));
}

Output recommend(Self self, Text<"use_case"> use_case, Text<"tier"> tier, Bool<"cloud_ok"> cloud_ok) {
  return daemon::call_json(self, "models.recommend", machine_params(std::move(*use_case), std::move(*tier), *cloud_ok));
}

Output setup_plan(Self self, Text<"use_case"> use_case, Text<"tier"> tier, Bool<"cloud_ok"> cloud_ok) {
  return daemon::call_json(self, "models.setup_plan", machine_params(std::move(*use_case), std::move(*tier), *cloud_ok));
}

Output detect_upgrades(Self self) { return daemon::call_json(self, "models.detect_upgrades", Value::object()); }

Output check_upgrade_nudge(Self self, Bool<"inference_active"> inference_active) {
  return daemon::call_json(self, "models.check_upgrade_nudge", Value::object({{"inference_active", *inference_active}}));
}

Output dismiss_upgrade(Self self, Text<"dismiss_key"> dismiss_key) {
  return daemon::call_json(self, "models.dismiss_upgrade",
                           Value::object({{"dismiss_key", Value(std::move(*dismiss_key))}}));
}

Output update_prefs_get(Self self) { return daemon::call_json(self, "models.update_prefs_get", Value::object()); }

Output update_prefs_set(Self self, Text<"prefs_json"> prefs_json) {
  return daemon::call_json(self, "models.update_prefs_set", daemon::parse(*prefs_json, "invalid preferences JSON: {}"));
}

}  // namespace kiv::ffi_python::body
