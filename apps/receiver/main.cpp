// lumora-receiver: a receiving application that keeps the scenes senders transmit in a live
// scene, prints one line per exchange and optionally rewrites a JSON snapshot after each one.
// SIGINT and SIGTERM are blocked in every thread and taken by sigwait on the main thread, so
// that the stop runs as ordinary code: close the server, then exit with status 0.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "apps/receiver/live_receiver.h"
#include "apps/receiver/options.h"

namespace {

std::mutex g_output;

void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_output);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  lumora::ReceiverOptions options;
  std::string error;
  if (!lumora::ParseReceiverOptions(args, options, error)) {
    std::fprintf(stderr, "lumora-receiver: %s\n%s", error.c_str(),
                 lumora::ReceiverUsage("lumora-receiver").c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(lumora::ReceiverUsage("lumora-receiver").c_str(), stdout);
    return 0;
  }

  // Blocked before any thread starts, so the server's threads inherit the mask and the signals
  // reach only the sigwait below. A peer that goes away must not kill the process either.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) {
    std::fprintf(stderr, "lumora-receiver: cannot block the stop signals\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  lumora::LiveReceiver::Settings settings;
  settings.collapse = options.collapse;
  settings.substitutions = options.substitutions;
  settings.snapshot = options.snapshot;
  settings.report = PrintLine;
  lumora::LiveReceiver receiver(std::move(settings));
  if (!receiver.InitReceiver(options.port)) {
    std::fprintf(stderr, "lumora-receiver: cannot listen on port %u\n",
                 static_cast<unsigned>(options.port));
    return 1;
  }
  PrintLine("listening on port " + std::to_string(receiver.GetSocketPort()));

  int signal_number = 0;
  while (sigwait(&stops, &signal_number) != 0) {
  }
  receiver.CloseReceiver();
  PrintLine(std::string("stopped (") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  const std::string snapshotError = receiver.SnapshotError();
  if (!snapshotError.empty())
    std::fprintf(stderr, "lumora-receiver: last snapshot failed: %s\n", snapshotError.c_str());
  return 0;
}
