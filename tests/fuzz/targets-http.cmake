vr_fuzz_target(fuzz_http_msg vr_http)
