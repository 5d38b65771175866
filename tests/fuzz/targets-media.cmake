# Bit-stream readers of the media library.
if(TARGET vr_media)
  vr_fuzz_target(fuzz_nal vr_media)
  vr_fuzz_target(fuzz_sps vr_media)
endif()
# Transport-stream demultiplexer and the SRT client's stream handler.
if(TARGET vr_media)
  vr_fuzz_target(fuzz_ts vr_media)
endif()
# FLV tag handlers of the RTMP client.
if(TARGET vr_media)
  vr_fuzz_target(fuzz_flv vr_media)
endif()
# Depacketizers of received RTP.
if(TARGET vr_media)
  vr_fuzz_target(fuzz_rtp_rx vr_media)
endif()
# The pull client's answer, SDP and interleaved parsing.
if(TARGET vr_media)
  vr_fuzz_target(fuzz_rtsp_client vr_media)
endif()
# The pull client's WebSocket frames into its stream splitter.
if(TARGET vr_media)
  vr_fuzz_target(fuzz_rtsp_client_ws vr_media)
endif()
# Response and part heads of the MJPEG client.
if(TARGET vr_media)
  vr_fuzz_target(fuzz_mjpeg vr_media)
endif()
