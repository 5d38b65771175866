// libx265 3.5 keeps a few buffers of its frame filters past
// x265_encoder_close; they are the library's, not ours.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libx265.so\n";
}
