// The scene library's exceptions. They never leave the library's callers' exported interfaces:
// the operations that parse archives catch them and report an empty or false result.
#pragma once

#include <stdexcept>
#include <string>

namespace mesharo {

// Base of every exception the library raises.
class CXException : public std::runtime_error {
 public:
  explicit CXException(const std::string& what) : std::runtime_error(what) {}
};

// A container index out of range, or an argument the operation cannot accept.
class CXInvalidArgException : public CXException {
 public:
  explicit CXInvalidArgException(const std::string& what) : CXException(what) {}
};

// An archive read past its end, or archived data that does not decode.
class CXArchiveException : public CXException {
 public:
  explicit CXArchiveException(const std::string& what) : CXException(what) {}
};

}  // namespace mesharo
