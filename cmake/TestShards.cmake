# The measured time of each test binary: seconds of its cases run in one process (the sum of the
# cases' own times under the address and undefined-behaviour sanitizers, on a loaded machine) and
# the number of its cases. With KIV_TEST_SHARDS a binary is split into shards of about
# KIV_TEST_SHARD_SECONDS each, never more shards than cases; a binary not listed gets one shard.
# Measure again (scripts/time_tests.sh prints each case's time) when a binary's time changes much.
set(KIV_TEST_SHARD_SECONDS 25)
set(KIV_TEST_TIME_kiv_browser_tests 244 114)
set(KIV_TEST_TIME_kiv_ast_tests 147 77)
set(KIV_TEST_TIME_kiv_inference_tests 142 397)
set(KIV_TEST_TIME_kiv_browser_live_tests 119 18)
set(KIV_TEST_TIME_kiv_memgine_tests 102 99)
set(KIV_TEST_TIME_kiv_base_tests 99 159)
set(KIV_TEST_TIME_kiv_tokenizer_reference_tests 61 1)
set(KIV_TEST_TIME_kiv_whisper_tests 52 29)
set(KIV_TEST_TIME_kiv_integrations_tests 46 79)
set(KIV_TEST_TIME_kiv_daemon_client_tests 41 40)
set(KIV_TEST_TIME_kiv_ffi_common_tests 31 129)
set(KIV_TEST_TIME_kiv_registry_tests 31 117)
set(KIV_TEST_TIME_kiv_engine_tests 26 289)
set(KIV_TEST_TIME_kiv_http_tests 15 24)
set(KIV_TEST_TIME_kiv_external_agents_tests 14 59)
set(KIV_TEST_TIME_kiv_auth_tests 13 54)
