/*
 * Reads process facts from /proc. ListProcesses collects the numeric folder names, ReadStat picks
 * fields out of a process's stat file, and the executable's path comes from its exe link, with the
 * comm file as fallback for the name. Nothing is cached, so a process that vanishes between calls
 * shows up as a missing value or an empty name.
 */
#include "platform/windows/proc_table.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>

namespace winstub::internal {
namespace {

std::string ProcFile(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// The first `limit` bytes of a /proc file (their sizes read as 0, so no size is trusted).
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  // Reading fewer than `limit` bytes is the normal case; gcount tells how many arrived.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

template <class T>
bool ParseNumber(const std::string& text, T& value) {
  // The whole text must be a number that fits T: "12a" is refused, as is a value too large.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<pid_t> ListProcesses() {
  std::vector<pid_t> pids;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return pids;
  while (const dirent* entry = readdir(dir.get())) {
    pid_t pid = 0;
    // Skips entries that are not processes, such as "self" and "meminfo".
    if (ParseNumber(entry->d_name, pid) && pid > 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<ProcStat> ReadStat(pid_t pid) {
  const auto text = ReadSmallFile(ProcFile(pid, "stat"), 4096);
  if (!text) return std::nullopt;
  // "pid (name) state parent ...": the name may hold spaces and parentheses, so the fields start
  // after the last ')'.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  for (std::size_t pos = close + 1; pos < text->size();) {
    const std::size_t start = text->find_first_not_of(" \n", pos);
    if (start == std::string::npos) break;
    // A last field with no separator after it runs to the end of the text.
    const std::size_t end = std::min(text->find_first_of(" \n", start), text->size());
    fields.push_back(text->substr(start, end - start));
    pos = end;
  }
  // Fields 3 (state), 4 (parent), 20 (threads) and 22 (start time) of proc(5).
  ProcStat stat;
  // fields[0] is field 3, so field n is at n - 3: threads at 17, start time at 19. Reaching index
  // 19 takes 20 entries.
  if (fields.size() < 20 || fields[0].size() != 1 || !ParseNumber(fields[1], stat.parent) ||
      !ParseNumber(fields[17], stat.threads) || !ParseNumber(fields[19], stat.startTime))
    return std::nullopt;
  stat.state = fields[0][0];
  return stat;
}

std::optional<std::string> ReadExecutablePath(pid_t pid, int* error) {
  std::string buffer(4096, '\0');
  const ssize_t length = readlink(ProcFile(pid, "exe").c_str(), buffer.data(), buffer.size());
  // readlink cuts a long path without an error, so a completely filled buffer counts as too long.
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    if (error != nullptr) *error = length < 0 ? errno : ENAMETOOLONG;
    return std::nullopt;
  }
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

std::string ReadExecutableName(pid_t pid) {
  // Without a '/' rfind gives npos, and adding 1 wraps to 0, which keeps the whole text.
  if (const auto path = ReadExecutablePath(pid)) return path->substr(path->rfind('/') + 1);
  auto name = ReadSmallFile(ProcFile(pid, "comm"), 256).value_or(std::string());
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace winstub::internal
