// Leaks inside libraries we call, not ours; each entry names the library's
// own allocation site, so our own leaks still show.
extern "C" const char *__lsan_default_suppressions()
{
    // libx265 3.5 keeps a few buffers of its frame filters past
    // x265_encoder_close. libsrt 1.5 loses packets it cloned into its
    // receive queue when a socket closes while data is in flight.
    return "leak:libx265.so\n"
           "leak:srt::CPacket::clone\n";
}
