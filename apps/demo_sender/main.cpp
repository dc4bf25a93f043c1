// lumora-demo-sender: sends the demo scene to a receiver in two exchanges (a full send, then an
// incremental one that deletes a box and changes a material), printing one line per exchange;
// or, with --summarize, prints a short summary of a receiver snapshot. Exit status 0 on success,
// 1 when an exchange or the summary fails, 2 for a bad command line.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/demo_sender/demo_scene.h"
#include "linktag/sender/sender_callbacks.h"

namespace {

constexpr const char* kUsage =
    "usage: lumora-demo-sender [--port N] [--host NAME] [--boxes K]\n"
    "       lumora-demo-sender --summarize SNAPSHOT.json\n";

// Accepts text that is a number from its first to its last character. "80x" fails because parsing
// stops before the end, "-1" because an unsigned parse takes no sign, and an empty text because
// there are no digits. A number above max is also refused but has by then been written to `value`,
// so callers must not use it after false.
bool ParseNumber(const std::string& text, unsigned max, unsigned& value) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && p == end && !text.empty() && value <= max;
}

int Summarize(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "lumora-demo-sender: cannot read %s\n", path.c_str());
    return 1;
  }
  // With exceptions switched off a syntax error gives a discarded value, which the next test turns
  // into an ordinary error message.
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::fprintf(stderr, "lumora-demo-sender: %s is not a JSON snapshot\n", path.c_str());
    return 1;
  }
  // A key that is missing or is not an array counts as an empty list, so a partial snapshot is
  // still summarised.
  auto list = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_array() ? *it : nlohmann::json::array();
  };
  const nlohmann::json nodes = list("nodes"), materials = list("materials");
  const nlohmann::json layers = list("layers"), collapsed = list("collapsed_nodes");
  std::map<std::string, int> kinds;
  std::uint64_t faces = 0;
  for (const auto& n : nodes) {
    kinds[n.value("kind", std::string("?"))]++;
    faces += n.value("faces", std::uint64_t{0});
  }
  std::printf("snapshot %s: %zu nodes, %zu materials, %zu layers, %zu collapsed nodes\n",
              path.c_str(), nodes.size(), materials.size(), layers.size(), collapsed.size());
  std::string kindText;
  // The map is sorted by kind, which keeps the text stable between runs: {camera: 1, group: 2}
  // gives "1 camera, 2 group".
  for (const auto& [k, count] : kinds)
    kindText += (kindText.empty() ? "" : ", ") + std::to_string(count) + " " + k;
  std::printf("  nodes by kind: %s; %llu faces in all\n", kindText.c_str(),
              static_cast<unsigned long long>(faces));
  for (const auto& m : materials) {
    const auto c = m.value("color", nlohmann::json::array());
    std::printf("  material %-8s colour %s transparency %.2f%s%s\n",
                m.value("name", std::string()).c_str(), c.dump().c_str(),
                m.value("transparency", 0.0),
                m.value("texture", std::string()).empty() ? "" : " texture ",
                m.value("texture", std::string()).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  unsigned port = 4768, boxes = 6;
  std::string host;
  // An option whose value is missing or invalid matches none of the branches and ends in the
  // bad-argument case. The ++i in a branch steps over the value it used.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--summarize" && hasValue) return Summarize(args[i + 1]);
    if (a == "--port" && hasValue && ParseNumber(args[i + 1], 65535, port)) {
      ++i;
    } else if (a == "--boxes" && hasValue && ParseNumber(args[i + 1], 10000, boxes) && boxes > 0) {
      ++i;
    } else if (a == "--host" && hasValue) {
      host = args[++i];
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "lumora-demo-sender: bad argument '%s'\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  // The same plan serves both exchanges, so the box deleted in the second is one that the first
  // has sent.
  lumora::demo::DemoPlan plan;
  plan.boxes = static_cast<int>(boxes);
  const lumora::demo::DemoScene scene = lumora::demo::BuildDemoScene(plan);

  mesharo::SenderCallbacks sender;
  sender.InitSender();
  const std::wstring wideHost(host.begin(), host.end());
  sender.SetServerConfig(static_cast<std::uint16_t>(port), wideHost.c_str());

  // The line is printed before ok is tested, so a failure's text is shown too.
  const lumora::demo::ExchangeReport first = lumora::demo::SendFullExchange(sender, scene);
  std::printf("sender: exchange 1 (receiver mode %u): %s\n", first.mode, first.text.c_str());
  // The second exchange changes what the first one delivered, so there is no point in going on
  // without it.
  if (!first.ok) return 1;
  const lumora::demo::ExchangeReport second = lumora::demo::SendUpdateExchange(sender, plan);
  std::printf("sender: exchange 2 (receiver mode %u): %s\n", second.mode, second.text.c_str());
  sender.CloseSender();
  return second.ok ? 0 : 1;
}
