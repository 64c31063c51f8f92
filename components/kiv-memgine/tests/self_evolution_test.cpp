// Harness mutation ids: the fingerprint's body and escapes.
#include "kiv/memgine/self_evolution.hpp"

#include <gtest/gtest.h>

namespace kiv::memgine {
namespace self_evolution_test {

TEST(MutationFingerprint, PatchBodyWithEscapedOverlayElseTheTargetFailure) {
  verify::HarnessConfigPatch patch;
  patch.max_retries = 3;
  patch.prompt_overlay = "a\"\\\n\x01\xc3\xa9/";
  // Key: prompt|{"max_retries":3,"prompt_overlay":"a\"\\\n\u0001é/"}
  EXPECT_EQ(mutation_fingerprint(verify::HarnessComponent::prompt, patch, "ignored"), "d269d8c8");
  // An empty patch counts as none: the body is the target failure.
  EXPECT_EQ(mutation_fingerprint(verify::HarnessComponent::permission_rule, verify::HarnessConfigPatch{},
                                 "actions are repeatedly denied by the permission gate"),
            "a98cc9db");
  const verify::HarnessMutation m = build_harness_mutation(verify::HarnessComponent::prompt, "t", "p", {}, "f", "r",
                                                           "why", patch);
  EXPECT_EQ(m.id, "mut-prompt-d269d8c8");
}

}  // namespace
}  // namespace kiv::memgine
