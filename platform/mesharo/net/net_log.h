// NetLog: where the socket layer writes its diagnostic lines (a connection closed for a bad
// frame, a connection lost mid-frame). By default each line goes to stderr; an application or a
// test installs its own sink. Thread-safe: lines come from the I/O and delivery threads, and the
// sink is called under a lock, one line at a time.
#pragma once

#include <functional>
#include <string>

namespace mesharo {

// Receives one line, without a trailing newline.
using NetLogSink = std::function<void(const std::string& line)>;

// Installs `sink` (an empty function restores the stderr default) and returns the previous one
// (empty when it was the default).
NetLogSink SetNetLogSink(NetLogSink sink);

// Writes one line through the sink in force.
void NetLogLine(const std::string& line);

}  // namespace mesharo
