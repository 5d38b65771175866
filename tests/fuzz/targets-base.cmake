vr_fuzz_target(fuzz_text vr_base)
vr_fuzz_target(fuzz_ws_frame vr_base)
