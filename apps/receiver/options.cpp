/*
 * Turns the argument list into a ReceiverOptions in one left-to-right pass and supplies the usage
 * text. Values are checked as they are met, and the first bad argument ends the pass with a
 * message, so settings made by earlier arguments stay in the caller's struct even on failure. A
 * repeated option is simply parsed again and the last one wins.
 */
#include "apps/receiver/options.h"

#include <charconv>

namespace lumora {

namespace {

bool ParsePort(const std::string& text, std::uint16_t& port) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be digits: "80x" stops short of the end and is refused. The range is
  // checked before the cast because 65536 would narrow to 0, which asks for a free port.
  if (ec != std::errc() || p != end || text.empty() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Collapse modes the application may prefer: none, by key, by material (by number or by name).
// Mode 3 means "whatever the receiver prefers" and is the sender's to ask, not ours to prefer.
bool ParseCollapse(const std::string& text, mesharo::CLinkTag::CollapseMode& mode) {
  using mesharo::CLinkTag;
  if (text == "0" || text == "none") {
    mode = CLinkTag::COLLAPSE_NONE;
  } else if (text == "1" || text == "key") {
    mode = CLinkTag::COLLAPSE_BY_KEY;
  } else if (text == "2" || text == "material") {
    mode = CLinkTag::COLLAPSE_BY_MATERIAL;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool ParseReceiverOptions(const std::vector<std::string>& args, ReceiverOptions& options,
                          std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Help does not end the pass, so a bad argument after it still makes the parse fail.
      options.help = true;
      continue;
    }
    // --name value and --name=value are both accepted.
    std::string name = arg, value;
    bool hasValue = false;
    // Splits at the first '=', so a value may contain more of them: "--snapshot=a=b" gives the
    // value "a=b". hasValue keeps "--port=" as an explicit empty value instead of taking the next
    // argument.
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    if (name != "--port" && name != "--collapse" && name != "--substitutions" &&
        name != "--snapshot") {
      error = "unknown option '" + arg + "'";
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
      }
      // The next argument is taken as it stands, even if it begins with dashes; advancing i keeps
      // the loop from reading it as an option.
      value = args[++i];
    }
    if (name == "--port") {
      if (!ParsePort(value, options.port)) {
        error = "--port needs a number from 0 to 65535, not '" + value + "'";
        return false;
      }
    } else if (name == "--collapse") {
      if (!ParseCollapse(value, options.collapse)) {
        error = "--collapse needs none (0), key (1) or material (2), not '" + value + "'";
        return false;
      }
    } else if (value.empty()) {
      // Only the two path options get this far. Empty is refused because an empty string in the
      // options means the feature is off.
      error = "option " + name + " needs a non-empty value";
      return false;
    } else if (name == "--substitutions") {
      options.substitutions = value;
    } else {
      options.snapshot = value;
    }
  }
  return true;
}

std::string ReceiverUsage(const char* program) {
  return std::string("usage: ") + program +
         " [--port N] [--collapse none|key|material] [--substitutions DIR] [--snapshot FILE]\n"
         "  --port N            port to listen on (default 4768; 0 picks a free one)\n"
         "  --collapse MODE     collapse mode this receiver prefers (default none)\n"
         "  --substitutions DIR folder of substitution files: <software>-<type>.txt or\n"
         "                      <software>.txt (type: materials, vegetations, characters,\n"
         "                      vehicles)\n"
         "  --snapshot FILE     after each exchange, write the live scene to FILE as JSON\n"
         "Prints \"listening on port N\" once listening and one line per exchange; stops on\n"
         "SIGINT or SIGTERM.\n";
}

}  // namespace lumora
