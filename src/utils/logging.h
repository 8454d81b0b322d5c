// Log lines with a time, thread and source prefix, sent to the process-wide LogSink.
#pragma once

#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace tamrik {

// The one destination of log lines: a file, standard error ("<stderr>"), or, while none is
// set, a buffer of the latest lines that is replayed when one is.
class LogSink {
 public:
  static constexpr size_t kBufferLines = 200;
  static constexpr const char* kStderrName = "<stderr>";

  static LogSink& Instance();

  // Empty name: buffer the lines; "<stderr>": standard error; anything else: append to that file.
  void SetLogFile(const std::string& name);
  void Write(const std::string& line);

 private:
  LogSink() = default;
  void WriteLocked(const std::string& line);

  std::mutex mutex_;
  std::string name_;
  // A name whose file could not be opened: the lines stay buffered until the name changes.
  bool open_failed_ = false;
  std::ofstream file_;
  std::deque<std::string> buffer_;
};

// The time text of a log line: "%m%d %T" in local time, then "." and six digits of microseconds.
std::string FormatLogTimestamp(std::chrono::system_clock::time_point time);

// The source name of a log line: the file's path from the top of the tree, without extension.
std::string_view LogSourceName(std::string_view file);

// One log line being composed; the destructor commits it.
class LogMessage : public std::ostringstream {
 public:
  LogMessage(std::string_view file, int line);
  virtual ~LogMessage();
};

// A log line that also shows its bare text on standard error.
class StderrLogMessage : public std::ostringstream {
 public:
  StderrLogMessage(std::string_view file, int line);
  virtual ~StderrLogMessage();

 private:
  LogMessage log_;
};

}  // namespace tamrik

#define LOGFILE ::tamrik::LogMessage(__FILE__, __LINE__)
#define CERR ::tamrik::StderrLogMessage(__FILE__, __LINE__)
