# The measured time of each test binary: seconds of its cases run in one process (the sum of the
# cases' own times under the address and undefined-behaviour sanitizers, on a loaded machine) and
# the number of its cases. With KIV_TEST_SHARDS a binary is split into shards of about
# KIV_TEST_SHARD_SECONDS each, never more shards than cases; a binary not listed gets one shard.
# Measure again (scripts/time_tests.sh prints each case's time) when a binary's time changes much.
set(KIV_TEST_SHARD_SECONDS 25)
set(KIV_TEST_TIME_kiv_engine_tests 125 286)
set(KIV_TEST_TIME_kiv_inference_tests 118 385)
set(KIV_TEST_TIME_kiv_ast_tests 110 75)
set(KIV_TEST_TIME_kiv_browser_live_tests 180 16)
set(KIV_TEST_TIME_kiv_browser_tests 85 72)
set(KIV_TEST_TIME_kiv_whisper_tests 67 24)
set(KIV_TEST_TIME_kiv_integrations_tests 62 77)
set(KIV_TEST_TIME_kiv_daemon_client_tests 59 37)
set(KIV_TEST_TIME_kiv_tokenizer_reference_tests 47 1)
set(KIV_TEST_TIME_kiv_ffi_common_tests 45 119)
set(KIV_TEST_TIME_kiv_auth_tests 43 53)
set(KIV_TEST_TIME_kiv_base_tests 36 118)
