# XML scanner and Digest header parsers.
vr_fuzz_target(fuzz_xml vr_base)
if(TARGET vr_http)
  vr_fuzz_target(fuzz_digest vr_http)
endif()
