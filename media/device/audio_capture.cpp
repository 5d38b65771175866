/*
 * Lists the sound server's endpoints, keeps one shared capture per endpoint index, and encodes
 * what it records into every format its users asked for. A program index counts the capture list
 * first and the render list after it, and each query takes a fresh snapshot of both lists.
 * CAudioCapture holds reference-counted coder entries, one per codec, rate and channel count,
 * under the coder mutex, and the record callback hands each block to encodeData, which runs all of
 * them. CWAudioCapture opens the record stream on the first initCapture and uses the server's
 * format as the source of the coders made there; startCapture works only after that succeeds. When
 * hasFailed finds the server connection lost, it closes the stream for good, and getInstance
 * clears that registry slot.
 */
#include "audio_capture.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "pulse_audio.h"
#include "sys_log.h"

// Registry of shared instances, one slot per endpoint index, guarded by m_pInstMutex, which is
// created during static initialization.
CWAudioCapture *CWAudioCapture::m_pInstance[MAX_CAPTURE_DEVICES] = {};
SYS_MUTEX CWAudioCapture::m_pInstMutex = sys_os_create_mutex();

namespace {

// Snapshot of both endpoint lists taken at construction. Indices into it hold only until the
// server's lists change.
struct endpoint_lists {
    std::vector<pulse_endpoint> capture;
    std::vector<pulse_endpoint> render;
    int ok = 0;

    endpoint_lists() { ok = pulse_list_endpoints(&capture, &render); }
    int total() const { return (int)(capture.size() + render.size()); }
    // The endpoint of a program index, or null.
    const pulse_endpoint *at(int index) const
    {
        // Indices from MAX_CAPTURE_DEVICES up are refused even when the lists are longer. With 3
        // capture and 2 render endpoints, index 4 is render[1] and index 5 is null.
        if (index < 0 || index >= MAX_CAPTURE_DEVICES) {
            return nullptr;
        }
        if (index < (int)capture.size()) {
            return &capture[index];
        }
        size_t j = (size_t)index - capture.size();
        return j < render.size() ? &render[j] : nullptr;
    }
};

void record_cb(const uint8_t *data, size_t len, void *user)
{
    // user must point to a CAudioCapture. startCapture passes this converted to the base, so this
    // cast finds the same object.
    static_cast<CAudioCapture *>(user)->encodeData(const_cast<uint8_t *>(data), (int)len);
}

}  // namespace

CAudioCapture::CAudioCapture()
{
    // Either mutex may come back null. valid() reports that, and the destructor and freeCoders
    // skip null handles.
    m_pCoderMutex = sys_os_create_mutex();
    m_pStateMutex = sys_os_create_mutex();
}

CAudioCapture::~CAudioCapture()
{
    freeCoders();
    if (m_pCoderMutex != nullptr) {
        sys_os_destroy_mutex(m_pCoderMutex);
    }
    if (m_pStateMutex != nullptr) {
        sys_os_destroy_mutex(m_pStateMutex);
    }
}

int CAudioCapture::initCapture(int, int, int, int)
{
    return 0;
}

int CAudioCapture::startCapture()
{
    return 0;
}

void CAudioCapture::stopCapture() {}

void CAudioCapture::freeInstance(int index)
{
    SYS_MUTEX m = CWAudioCapture::m_pInstMutex;
    sys_os_mutex_enter(m);
    // An instance still in its registry slot is released through capture_instance_free. One that
    // getInstance took out after a failure counts down here under the registry mutex, and is
    // deleted only after the mutex is left.
    bool listed = index >= 0 && index < MAX_CAPTURE_DEVICES &&
                  static_cast<CAudioCapture *>(CWAudioCapture::m_pInstance[index]) == this;
    if (!listed) {
        bool last = --m_nRefCnt <= 0;
        sys_os_mutex_leave(m);
        if (last) {
            delete this;
        }
        return;
    }
    sys_os_mutex_leave(m);
    capture_instance_free(CWAudioCapture::m_pInstance, m, index);
}

int CAudioCapture::initCoder(int codec, int samplerate, int channels, int bitrate)
{
    sys_os_mutex_enter(m_pCoderMutex);
    // A format already served shares its entry: refs counts the requests, and the existing encoder
    // keeps the bitrate it was made with.
    for (audio_coder_entry *e : m_coders) {
        if (e->codec == codec && e->samplerate == samplerate && e->channels == channels) {
            e->refs++;
            sys_os_mutex_leave(m_pCoderMutex);
            return 1;
        }
    }
    auto *e = new (std::nothrow) audio_coder_entry;
    int ok = 0;
    if (e != nullptr) {
        // The source side comes from the captured format, so m_nSampleRate, m_nChannels and
        // m_nSampleFmt must be set before this; the output is always signed 16-bit.
        audio_encoder_params p{};
        p.SrcSamplerate = m_nSampleRate;
        p.SrcChannels = m_nChannels;
        p.SrcSamplefmt = m_nSampleFmt;
        p.DstCodec = codec;
        p.DstSamplerate = samplerate;
        p.DstChannels = channels;
        p.DstBitrate = bitrate;
        p.DstSamplefmt = AV_SAMPLE_FMT_S16;
        ok = e->encoder.init(&p);
    }
    // When the allocation or the encoder init fails, the entry is freed without being listed and 0
    // is returned.
    if (ok) {
        e->refs = 1;
        e->codec = codec;
        e->channels = channels;
        e->samplerate = samplerate;
        e->bitrate = bitrate;
        m_coders.push_back(e);
    } else {
        delete e;
    }
    sys_os_mutex_leave(m_pCoderMutex);
    return ok;
}

void CAudioCapture::freeCoders()
{
    // The destructor calls this even when the constructor got no mutex.
    if (m_pCoderMutex == nullptr) {
        return;
    }
    sys_os_mutex_enter(m_pCoderMutex);
    for (audio_coder_entry *e : m_coders) {
        delete e;
    }
    m_coders.clear();
    sys_os_mutex_leave(m_pCoderMutex);
}

int CAudioCapture::getCoderCount()
{
    sys_os_mutex_enter(m_pCoderMutex);
    int n = (int)m_coders.size();
    sys_os_mutex_leave(m_pCoderMutex);
    return n;
}

void CAudioCapture::getAuxSDPLine(int codec, int samplerate, int channels, char *buf, int size, int pt)
{
    sys_os_mutex_enter(m_pCoderMutex);
    for (audio_coder_entry *e : m_coders) {
        if (e->codec == codec && e->samplerate == samplerate && e->channels == channels) {
            e->encoder.getAuxSDPLine(buf, size, pt);
            break;
        }
    }
    sys_os_mutex_leave(m_pCoderMutex);
}

void CAudioCapture::addCallback(int codec, int samplerate, int channels, encoded_audio_cb fn, void *user)
{
    sys_os_mutex_enter(m_pCoderMutex);
    for (audio_coder_entry *e : m_coders) {
        if (e->codec == codec && e->samplerate == samplerate && e->channels == channels) {
            e->encoder.addCallback(fn, user);
            break;
        }
    }
    sys_os_mutex_leave(m_pCoderMutex);
}

void CAudioCapture::delCallback(int codec, int samplerate, int channels, encoded_audio_cb fn, void *user)
{
    sys_os_mutex_enter(m_pCoderMutex);
    // Each delCallback gives back one initCoder count. At zero the entry leaves the list before
    // its encoder is deleted, all under the coder mutex, so encodeData never reaches a freed
    // entry.
    for (size_t i = 0; i < m_coders.size(); i++) {
        audio_coder_entry *e = m_coders[i];
        if (e->codec == codec && e->samplerate == samplerate && e->channels == channels) {
            e->encoder.delCallback(fn, user);
            if (--e->refs <= 0) {
                m_coders.erase(m_coders.begin() + (long)i);
                delete e;
            }
            break;
        }
    }
    sys_os_mutex_leave(m_pCoderMutex);
}

void CAudioCapture::encodeData(uint8_t *data, int len)
{
    // Runs from the record stream's callback. The coder mutex stops entries being added or deleted
    // while every encoder takes the same bytes.
    sys_os_mutex_enter(m_pCoderMutex);
    for (audio_coder_entry *e : m_coders) {
        e->encoder.encode(data, len);
    }
    sys_os_mutex_leave(m_pCoderMutex);
}

int CWAudioCapture::getDeviceNums()
{
    endpoint_lists l;
    // Clamped because at() refuses indices from MAX_CAPTURE_DEVICES up.
    return l.total() > MAX_CAPTURE_DEVICES ? MAX_CAPTURE_DEVICES : l.total();
}

int CWAudioCapture::getDeviceIndex(const char *name)
{
    if (name == nullptr || name[0] == '\0') {
        return 0;
    }
    endpoint_lists l;
    for (int i = 0; i < MAX_CAPTURE_DEVICES; i++) {
        const pulse_endpoint *e = l.at(i);
        if (e != nullptr && strcasecmp(e->description.c_str(), name) == 0) {
            return i;
        }
    }
    return 0;
}

int CWAudioCapture::getDeviceName(int index, char *name, int size)
{
    endpoint_lists l;
    const pulse_endpoint *e = l.at(index);
    if (e == nullptr) {
        log_print(VLOG_ERROR, "%s, invalid index %d, count=%d\r\n", "CWAudioCapture::getDeviceName", index,
                  l.total());
        return 0;
    }
    // snprintf cuts a long name to size - 1 characters.
    snprintf(name, (size_t)size, "%s", e->description.c_str());
    return 1;
}

void CWAudioCapture::listDevice()
{
    endpoint_lists l;
    printf("\r\nAvailable audio capture device : \r\n\r\n");
    int index = 0;
    // Numbers every endpoint of both lists in program order, without the MAX_CAPTURE_DEVICES limit
    // that at() applies.
    for (const auto *list : {&l.capture, &l.render}) {
        for (const pulse_endpoint &e : *list) {
            printf("index : %d, name : %s\r\n", index++, e.description.c_str());
        }
    }
    fflush(stdout);
}

CWAudioCapture *CWAudioCapture::getInstance(int index)
{
    if (index >= 0 && index < MAX_CAPTURE_DEVICES && m_pInstMutex != nullptr) {
        // An instance whose sound server went away records nothing again:
        // its holders end with it, newcomers get one that connects anew.
        sys_os_mutex_enter(m_pInstMutex);
        CWAudioCapture *old = m_pInstance[index];
        // hasFailed takes the instance's state mutex here, so the registry mutex is held first and
        // the state mutex second.
        if (old != nullptr && old->hasFailed()) {
            m_pInstance[index] = nullptr;
        }
        sys_os_mutex_leave(m_pInstMutex);
    }
    return capture_instance_get(m_pInstance, m_pInstMutex, index);
}

CWAudioCapture::~CWAudioCapture()
{
    // Stopping here, before the base destructor frees the coders, ends the record callback while
    // the encoders it calls still exist.
    stopCapture();
}

void CWAudioCapture::release()
{
    pulse_record_close(m_pRecord);
    m_pRecord = nullptr;
}

int CWAudioCapture::initCapture(int codec, int samplerate, int channels, int bitrate)
{
    const char *fn = "CWAudioCapture::initCapture";
    sys_os_mutex_enter(m_pStateMutex);
    int ok = 0;
    // m_bFailed is never cleared, so a failed instance refuses every later init.
    if (m_bFailed.load()) {
        log_print(VLOG_ERROR, "%s, the sound server connection of this capture failed\r\n", fn);
        sys_os_mutex_leave(m_pStateMutex);
        return 0;
    }
    // Later calls only add or share a coder on the stream already open.
    if (m_bInited) {
        ok = initCoder(codec, samplerate, channels, bitrate);
        if (!ok) {
            log_print(VLOG_ERROR, "%s, init coder failed. codec=%d\r\n", fn, codec);
        }
        sys_os_mutex_leave(m_pStateMutex);
        return ok;
    }
    endpoint_lists l;
    // m_nDevIndex is looked up in a fresh snapshot, so a list change after the index was chosen
    // can point it at another endpoint.
    const pulse_endpoint *e = l.at(m_nDevIndex);
    if (e == nullptr) {
        log_print(VLOG_ERROR, "%s, getDeviceByIndex failed. index=%d\r\n", fn, m_nDevIndex);
        sys_os_mutex_leave(m_pStateMutex);
        return 0;
    }
    pulse_record_format f{};
    // The server reports in f the format it actually records. That format replaces the defaults
    // before initCoder, so the encoder's source matches the bytes delivered.
    m_pRecord = pulse_record_open(e->source.c_str(), AUDIO_CAPTURE_FRAGMENT_MS, &f);
    if (m_pRecord != nullptr) {
        m_nChannels = f.channels;
        m_nSampleRate = f.rate;
        m_nSampleFmt = f.format;
        // Signed 16-bit stereo gives 2 * 2 = 4 bytes per frame.
        m_nFrameBytes = av_get_bytes_per_sample((AVSampleFormat)f.format) * f.channels;
        ok = initCoder(codec, samplerate, channels, bitrate);
        if (ok) {
            m_bInited = 1;
        } else {
            log_print(VLOG_ERROR, "%s, init coder failed. codec=%d\r\n", fn, codec);
            // m_bInited stays 0, so the next call opens the stream anew; a failed open also
            // returns 0, without a log line.
            release();
        }
    }
    sys_os_mutex_leave(m_pStateMutex);
    return ok;
}

int CWAudioCapture::startCapture()
{
    sys_os_mutex_enter(m_pStateMutex);
    int ok = 0;
    // A start while already running reports success without starting the stream again.
    if (!m_bInited) {
        ok = 0;
    } else if (m_bCapturing.load()) {
        ok = 1;
    } else if (pulse_record_start(m_pRecord, record_cb, static_cast<CAudioCapture *>(this))) {
        m_bCapturing = 1;
        ok = 1;
    } else {
        log_print(VLOG_ERROR, "%s, start failed\r\n", "CWAudioCapture::startCapture");
    }
    sys_os_mutex_leave(m_pStateMutex);
    return ok;
}

int CWAudioCapture::hasFailed()
{
    // Once the flag is set it answers without the lock; otherwise the stream is checked under the
    // state mutex.
    if (m_bFailed.load()) {
        return 1;
    }
    sys_os_mutex_enter(m_pStateMutex);
    if (pulse_record_failed(m_pRecord)) {
        // The broken stream goes at once; its sessions see the flag and end.
        m_bFailed = 1;
        m_bCapturing = 0;
        release();
        m_bInited = 0;
    }
    sys_os_mutex_leave(m_pStateMutex);
    return m_bFailed.load();
}

void CWAudioCapture::stopCapture()
{
    sys_os_mutex_enter(m_pStateMutex);
    m_bCapturing = 0;
    // Closing the stream joins its thread: no capture callback runs after.
    release();
    // Coder entries stay. A later initCapture reopens the stream and counts its format onto an
    // existing entry when one matches.
    m_bInited = 0;
    sys_os_mutex_leave(m_pStateMutex);
}
