// A test client that opens a record stream on the source named by its argument, corked from the start,
// and keeps it until it is killed.
#include <pulse/pulseaudio.h>

#include <cstdio>

namespace {

struct Client {
  pa_mainloop* loop = nullptr;
  const char* source = nullptr;
};

void on_context(pa_context* context, void* data) {
  auto* client = static_cast<Client*>(data);
  const pa_context_state_t state = pa_context_get_state(context);
  if (!PA_CONTEXT_IS_GOOD(state)) pa_mainloop_quit(client->loop, 1);
  if (state != PA_CONTEXT_READY) return;
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 1};
  pa_stream* stream = pa_stream_new(context, "corked", &format, nullptr);
  if (stream == nullptr ||
      pa_stream_connect_record(stream, client->source, nullptr, PA_STREAM_START_CORKED) < 0) {
    pa_mainloop_quit(client->loop, 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOURCE\n", argv[0]);
    return 2;
  }
  Client client{pa_mainloop_new(), argv[1]};
  pa_context* context = pa_context_new(pa_mainloop_get_api(client.loop), "corked-recorder");
  pa_context_set_state_callback(context, on_context, &client);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  int code = 0;
  pa_mainloop_run(client.loop, &code);
  return code;
}
