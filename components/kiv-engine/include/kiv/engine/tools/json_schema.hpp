// CompiledJsonSchema — a JSON Schema compiled once and used to validate many
// instances.
//
// The draft follows the schema's "$schema" member: draft 4 URIs select
// draft 4; every other value, and a schema without "$schema", is read as
// draft 7 (drafts 6, 2019-09 and 2020-12 are read with draft 7's keywords).
// Remote "$ref" documents are not fetched: a schema that needs one does not
// compile.
//
// A compiled schema is immutable; `validate` may run on many threads at once.
// It owns a copy of the schema document.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/json/value.hpp"

namespace kiv::engine {

class CompiledJsonSchema {
 public:
  struct Error {
    std::string message;        // the validator's text
    std::string instance_path;  // JSON Pointer into the instance ("" for the instance itself)

    bool operator==(const Error&) const = default;
  };

  // Compiles `schema`. Never throws: a schema that does not compile yields an
  // object whose compile_error() holds the reason.
  static std::shared_ptr<const CompiledJsonSchema> compile(const kiv::json::Value& schema);

  ~CompiledJsonSchema();
  CompiledJsonSchema(const CompiledJsonSchema&) = delete;
  CompiledJsonSchema& operator=(const CompiledJsonSchema&) = delete;

  // None when the schema compiled; otherwise the compiler's message.
  const std::optional<std::string>& compile_error() const noexcept { return compile_error_; }

  // Every error of `instance`, in the validator's order; empty when it is
  // valid. Errors that only restate a nested error (a property or item that
  // failed) are left out, so each problem is reported once, at its own path.
  // Throws std::logic_error when the schema did not compile, and
  // std::runtime_error when validation meets a problem of the schema that only
  // shows while validating (such as a "pattern" that is not a valid regex).
  std::vector<Error> validate(const kiv::json::Value& instance) const;

 private:
  struct Impl;
  CompiledJsonSchema();

  std::unique_ptr<Impl> impl_;
  std::optional<std::string> compile_error_;
};

}  // namespace kiv::engine
