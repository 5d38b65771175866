/*
 * Creates the codec lock during static initialization, before main.
 */
#include "media_globals.h"

SYS_MUTEX g_codec_mutex = sys_os_create_mutex();
