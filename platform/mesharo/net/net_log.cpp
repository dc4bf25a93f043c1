/*
 * Holds one process-wide sink and one mutex as function-local statics, built on first use; a line
 * goes to the sink when it holds a function, else to stderr.
 */
#include "platform/mesharo/net/net_log.h"

#include <cstdio>
#include <mutex>

namespace mesharo {

namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

NetLogSink& Sink() {
  static NetLogSink sink;
  return sink;
}

}  // namespace

NetLogSink SetNetLogSink(NetLogSink sink) {
  std::lock_guard<std::mutex> lock(LogMutex());
  NetLogSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

void NetLogLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(LogMutex());
  if (Sink()) {
    // Runs with the mutex held, so a sink must not call NetLogLine or SetNetLogSink.
    Sink()(line);
  } else {
    std::fprintf(stderr, "mesharo net: %s\n", line.c_str());
  }
}

}  // namespace mesharo
