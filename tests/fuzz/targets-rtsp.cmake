vr_fuzz_target(fuzz_rtsp_msg vr_rtsp)
