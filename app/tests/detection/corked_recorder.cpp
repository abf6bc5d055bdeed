// Opens one recording stream on the default source and holds it corked (paused), as a program
// that keeps its microphone open between calls does.
//
//   kivo_corked_recorder
//
// Prints "ready" once the stream is connected and corked, then waits until its standard input
// ends.
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstdio>

int main() {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "corked recorder");
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || pa_mainloop_iterate(loop, 1, nullptr) < 0) return 1;
  }
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 1};
  pa_stream* stream = pa_stream_new(context, "held microphone", &format, nullptr);
  if (!stream || pa_stream_connect_record(stream, nullptr, nullptr, PA_STREAM_START_CORKED) < 0) return 1;
  while (pa_stream_get_state(stream) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) || pa_mainloop_iterate(loop, 1, nullptr) < 0) return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  // Serve the server's messages while waiting for the end of standard input.
  char buf[64];
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 20) > 0 && read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    while (pa_mainloop_iterate(loop, 0, nullptr) > 0) {
    }
  }
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return 0;
}
