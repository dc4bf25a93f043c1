// Command line of lumora-receiver: what is parsed from the arguments and the usage text. Plain
// values; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linktag/record/link_tag.h"

namespace lumora {

struct ReceiverOptions {
  std::uint16_t port = 4768;  // 0: the system picks a free port
  mesharo::CLinkTag::CollapseMode collapse = mesharo::CLinkTag::COLLAPSE_NONE;
  std::string substitutions;  // folder of substitution files, empty for none
  std::string snapshot;       // JSON file rewritten after each exchange, empty for none
  bool help = false;
};

// Parses `args` (without the program name). False with a one-line reason in `error` for an
// unknown option, a missing or malformed value, or a value out of range.
bool ParseReceiverOptions(const std::vector<std::string>& args, ReceiverOptions& options,
                          std::string& error);

// The usage text, ending with a newline.
std::string ReceiverUsage(const char* program);

}  // namespace lumora
