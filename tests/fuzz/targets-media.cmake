# Bit-stream readers of the media library.
if(TARGET vr_media)
  vr_fuzz_target(fuzz_nal vr_media)
  vr_fuzz_target(fuzz_sps vr_media)
endif()
