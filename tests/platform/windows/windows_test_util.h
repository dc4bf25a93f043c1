// Helpers of the Windows stand-in tests: a temporary folder the stand-in is pointed at, and small
// file helpers. Each test owns its folder; nothing here is shared between threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "platform/mesharo/core/files.h"
#include "platform/mesharo/core/xstring.h"
#include "platform/windows/locations.h"

namespace winstub_test {

// A fresh folder for one test, with the stand-in's hives and application-data folder inside it;
// removed, and the stand-in pointed back at the system locations, at destruction.
class StandInFolder {
 public:
  StandInFolder() : folder_(mesharo::fileCreateTmpFolder(L"winstub", true).str()) {
    winstub::UseFolder(folder_);
  }
  ~StandInFolder() {
    winstub::ResetLocations();
    mesharo::fileRemoveDirectory(folder_.c_str(), true, true);
  }
  StandInFolder(const StandInFolder&) = delete;
  StandInFolder& operator=(const StandInFolder&) = delete;

  // The folder, ending with '/'.
  const std::wstring& path() const { return folder_; }
  std::string native(const std::wstring& name = L"") const {
    return mesharo::fileNativePath((folder_ + name).c_str());
  }

 private:
  std::wstring folder_;
};

inline void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
  const auto slash = path.rfind('/');
  if (slash != std::string::npos)
    mesharo::fileCreateDirectory(mesharo::fileFromNativePath(path.substr(0, slash)), true);
  std::ofstream(path, std::ios::binary) << text;
  if (executable) chmod(path.c_str(), 0755);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The state letter and parent of a process from /proc; state '-' when it is gone.
inline std::pair<char, pid_t> StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {'-', 0};
  std::istringstream fields(text.substr(close + 1));
  char state = '-';
  pid_t parent = 0;
  fields >> state >> parent;
  return {state, parent};
}

}  // namespace winstub_test
