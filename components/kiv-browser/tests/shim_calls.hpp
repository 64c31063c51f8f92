// Calls of the shim's C functions with both reply slots watched.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kiv::browser::shim_calls {

struct Reply {
  int32_t status = -1;
  std::string json;  // "<untouched>" when the slot kept its sentinel
  std::string err;
};

inline char kSentinel[] = "sentinel";

// Calls `call` with both slots holding a sentinel and takes (and frees) what was written.
template <class Call>
Reply call_with_slots(Call call) {
  char* out_json = kSentinel;
  char* out_err = kSentinel;
  Reply r;
  r.status = call(&out_json, &out_err);
  const auto take = [](char* slot) {
    if (slot == kSentinel) return std::string("<untouched>");
    std::string s = slot == nullptr ? "<null>" : slot;
    std::free(slot);
    return s;
  };
  r.json = take(out_json);
  r.err = take(out_err);
  return r;
}

}  // namespace kiv::browser::shim_calls
