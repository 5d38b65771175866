// The worker that sends "done" notifications, so that the thread which ends
// a connection (receive, task, HTTP or sender thread) never waits for the
// notification service. Admission events (connect, play, publish) are asked
// on the task thread, where their answer decides.
#pragma once

int rtsp_notify_start();  // 1 running
void rtsp_notify_stop();  // sends what is queued, then joins

constexpr int RTSP_NOTIFY_QUEUE_MAX = 64;
