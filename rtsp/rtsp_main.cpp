// Program entry of the streaming server.
#include "audio_capture.h"
#include "desktop_capture.h"
#include "rtsp_srv.h"
#include "sys_log.h"
#include "sys_mem.h"
#include "sys_os.h"
#include "sys_net.h"
#include "sys_text.h"
#include "video_capture.h"
#include "window_capture.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <strings.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

const char usage_text[] =
    "Usage : vidrelay {option}\r\n\r\n"
    "-c config\t\t\t\tspecify the configuration file\r\n"
    "-l [device|videodevice|audiodevice]\tlist available video or audio capture device\r\n"
    "-l [window]\t\t\t\tlist available application window\r\n"
    "-h \t\t\t\t\tprint this information\r\n\r\n";

void print_usage()
{
    printf("%s", usage_text);
    fflush(stdout);
}

// Lists capture devices of one kind; 0 when the kind is unknown. Each
// capture family prints its own list here.
int list_devices(const char *kind)
{
    bool all = strcasecmp(kind, "device") == 0;
    if (all || strcasecmp(kind, "videodevice") == 0) {
        CWVideoCapture::listDevice();
    }
    if (all || strcasecmp(kind, "audiodevice") == 0) {
        CWAudioCapture::listDevice();
    }
    // The monitors are sources too, though not listed here.
    if (all && !desktop_display_reachable(__FUNCTION__, VLOG_WARN)) {
        printf("%s\r\n", desktop_no_display_text);
    }
    if (all || strcasecmp(kind, "videodevice") == 0 || strcasecmp(kind, "audiodevice") == 0) {
        fflush(stdout);
        return 1;
    }
    if (strcasecmp(kind, "window") == 0) {
        CWWindowCapture::listWindow();
        fflush(stdout);
        return 1;
    }
    return 0;
}

sigset_t console_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

int signal_to_event(int sig)
{
    switch (sig) {
    case SIGINT:
        return RTSP_EVENT_CTRL_C;
    case SIGHUP:
        return RTSP_EVENT_CLOSE;
    default:
        return RTSP_EVENT_SHUTDOWN;
    }
}

// The stop undoes the start: an event that comes while the start still runs
// waits for it, so the two never work on the server at once. Plain pthread
// objects: nothing to destroy at exit while the event thread waits on them.
pthread_mutex_t g_start_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_start_cond = PTHREAD_COND_INITIALIZER;
bool g_start_done = false;

void start_finished()
{
    pthread_mutex_lock(&g_start_mutex);
    g_start_done = true;
    pthread_cond_broadcast(&g_start_cond);
    pthread_mutex_unlock(&g_start_mutex);
}

void wait_for_start()
{
    pthread_mutex_lock(&g_start_mutex);
    while (!g_start_done) {
        pthread_cond_wait(&g_start_cond, &g_start_mutex);
    }
    pthread_mutex_unlock(&g_start_mutex);
}

// The console events arrive here, on a thread of their own, so that the
// orderly stop never runs inside an asynchronous signal handler. A start
// that fails ends the process, and this thread with it.
void *console_event_thread(void *)
{
    sigset_t set = console_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    wait_for_start();
    sig_handler(signal_to_event(sig));
    // The stop is done; end the process the way the signal would have.
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace

int main(int argc, char *argv[])
{
    sys_mem_init();
    sys_os_process_init();

    char config[256] = {0};
    int ch;
    while ((ch = sys_getopt(argc, argv, "c:l:h")) != -1) {
        switch (ch) {
        case 'c':
            snprintf(config, sizeof(config), "%s", sys_optarg);
            break;
        case 'l':
            if (!list_devices(sys_optarg)) {
                print_usage();
            }
            return -1;
        default:
            print_usage();
            return -1;
        }
    }

    network_init();

    // Block the console signals before any other thread exists, so that only
    // the event thread receives them.
    sigset_t set = console_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Kept for the life of the process: the thread ends it.
    static SYS_THREAD event_thread = sys_os_create_thread(console_event_thread, nullptr);
    if (event_thread == nullptr) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }

    av_log_set_callback(ffmpeg_log_callback);
    av_log_set_level(AV_LOG_QUIET);

    if (!rtsp_start(config)) {
        printf("rtsp server start failed, view the log file (%s) for details.\r\n", rtsp_log_file_name());
        fflush(stdout);
        return 1;
    }
    start_finished();

    for (;;) {
        sys_os_sleep_ms(1000);
    }
}
