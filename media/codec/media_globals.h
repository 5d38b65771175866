// Media objects that exist before main runs.
#pragma once

#include "sys_os.h"

// Held for every codec open and close in the process (avcodec_thread_open,
// avcodec_thread_close). Null only when it could not be created; those two
// functions then fail instead of running unguarded.
extern SYS_MUTEX g_codec_mutex;
