vr_fuzz_target(fuzz_text vr_base)
