// Camera capture: CVideoCapture (the family's base) and CWVideoCapture, which
// streams one V4L2 camera, chooses one of its offered formats for the
// requested output, and feeds every sample to the coder entries: raw
// pictures go to the encoders, MJPG samples are decoded first.
#pragma once

#include <cstdint>

#include "capture.h"
#include "v4l2_device.h"

struct AVFrame;

class CVideoCapture : public CPictureCapture {
public:
    CVideoCapture();
    // Works on the camera registry with the index given, not on this object.
    virtual void freeInstance(int index);
    // Sets the entry's need-decode and need-encode flags from the pixel code.
    virtual void prepareCoder(video_coder_entry *entry, int codec);
    // VIDEO_CODEC_JPEG for MJPG samples, else 0.
    virtual int getDecodeCodec(int pixcode);
    virtual void onDecodedFrame(video_coder_entry *entry, AVFrame *frame);
    // The camera's CAPTURE_PIXFMT code (0 until opened).
    virtual int getPixFormat();

    int m_nDevIndex = 0;

protected:
    int openCoder(video_coder_entry *entry, const video_encoder_params *params) override;
};

class CWVideoCapture : public CVideoCapture {
public:
    // Cameras of the system, at most MAX_CAPTURE_DEVICES.
    static int getDeviceNums();
    // Index of the first camera whose name equals name without regard to
    // case; 0 when none does.
    static int getDeviceIndex(const char *name);
    // Prints the cameras to standard output.
    static void listDevice();
    // The shared instance of camera index (0-7); null for any other index.
    static CVideoCapture *getInstance(int index);

    CWVideoCapture();
    ~CWVideoCapture() override;

    int initCapture(int codec, int width, int height, double fps, int bitrate) override;
    int startCapture() override;
    int capture() override;
    void stopCapture() override;
    // The pixel code as an FFmpeg pixel format (-1 for MJPG).
    int getPixFormat() override;

    uint32_t fourcc() const { return m_stream.fourcc; }

    static CWVideoCapture *m_pInstance[MAX_CAPTURE_DEVICES];
    static SYS_MUTEX m_pInstMutex;

private:
    friend void *camera_capture_thread(void *arg);
    friend void camera_sample_cb(const uint8_t *data, size_t len, void *user);
    int chooseMode(int codec, int width, int height);
    void applyRate(double fps);
    void onFrame(const uint8_t *data, size_t len);
    void release();

    v4l2_stream m_stream;
    AVFrame *m_pFrame = nullptr;
    int m_bGone = 0;
};

// Decoded camera pictures come back here, with the entry as user.
void video_decoded_cb(AVFrame *frame, void *user);
void *camera_capture_thread(void *arg);

// The camera's pixel code of a V4L2 format; 0 for formats not taken.
int v4l2_fourcc_to_pixfmt(uint32_t fourcc);
// Points frame at one raw picture laid out as V4L2 lays it out (rows
// bytesperline apart, 4:2:0 chroma planes after the luma plane); YV12's
// planes are swapped into the order yuv420p has. 0 when len is too short.
int camera_describe_frame(AVFrame *frame, const uint8_t *data, size_t len, uint32_t fourcc, int width, int height,
                          int bytesperline);
