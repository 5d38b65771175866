// A scripted V4L2 camera for the tests: it answers the device operations of
// platform/v4l2_device (directly through the seam, or from an LD_PRELOAD shim
// in front of the real program) and serves frames read from files made by
// ffmpeg.
//
// The script is a text file, one setting a line:
//   card <name>                      the device's name
//   format <FOURCC> <w> <h> <file>   an offered format and its frames (raw
//                                    pictures back to back, or concatenated
//                                    JPEG pictures for MJPG; no file: none)
//   pad <bytes>                      extra bytes at the end of every row
//   fps <n>                          pictures a second it serves
//   stall 1                          never has a sample
//   unplug_after <n>                 gone (ENODEV) after n samples
//   short_every <n>                  every n-th sample has a short bytesused
//   error_every <n>                  every n-th sample carries the error flag
//   metanode 1                       /dev/video1 exists but captures no video
//   second <FOURCC> <w> <h> <file> <name>   a second camera on /dev/video2
#pragma once

#include <cstdint>
#include <string>

#include "v4l2_device.h"

// Loads a script; an empty path takes the camera away. 1 ok.
int fake_v4l2_load(const std::string &path);
extern const v4l2_ops fake_v4l2_ops;
// For the shim: which calls are the fake's.
bool fake_v4l2_is_node(const char *path);
bool fake_v4l2_owns_fd(int fd);
bool fake_v4l2_owns_addr(const void *addr);
// Samples served so far (all opens together).
int fake_v4l2_samples();
